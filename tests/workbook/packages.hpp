#pragma once
// Workbook files made by the tests: written with libxlsxwriter, or put together part by part
// (for content no spreadsheet program writes: damaged XML, oversized parts, rows out of range).

#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/workbook_fixtures.hpp"

namespace vexa::test {

//! A zip package holding `parts` (name, bytes), deflated.
inline void write_package(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, std::string>>& parts) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, bytes] : parts) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add failed");
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

//! A minimal workbook of one sheet "Sheet1" whose sheetData holds `sheet_data`, with the
//! shared texts `shared` and, when given, the styles part `styles`; `sheet_prolog` and
//! `shared_prolog` go before the root elements of the sheet and the shared texts.
inline void write_sheet_package(const std::filesystem::path& path, const std::string& sheet_data,
                                const std::vector<std::string>& shared = {},
                                const std::string& styles = {},
                                const std::string& sheet_prolog = {},
                                const std::string& shared_prolog = {}) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel_ns =
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::string sst = shared_prolog + "<sst xmlns=\"" + ns + "\">";
    for (const std::string& text : shared) sst += "<si><t>" + text + "</t></si>";
    sst += "</sst>";
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        rel_ns +
        "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"" +
        rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    if (!styles.empty())
        rels += "<Relationship Id=\"rId3\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
    rels += "</Relationships>";
    std::vector<std::pair<std::string, std::string>> parts{
        {"_rels/.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
             rel_ns +
             "/officeDocument\" Target=\"xl/workbook.xml\"/>"
             "</Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel_ns +
                                "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                                "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", rels},
        {"xl/sharedStrings.xml", sst},
        {"xl/worksheets/sheet1.xml", sheet_prolog + "<worksheet xmlns=\"" + ns + "\"><sheetData>" +
                                         sheet_data + "</sheetData></worksheet>"},
    };
    if (!styles.empty()) parts.emplace_back("xl/styles.xml", styles);
    write_package(path, parts);
}

//! Closes a libxlsxwriter workbook, failing the test program when it cannot be written.
inline void close_workbook(lxw_workbook* workbook) {
    if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("workbook_close failed");
}

}  // namespace vexa::test
