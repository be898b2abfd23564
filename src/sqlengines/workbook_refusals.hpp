#pragma once
// The workbook readers' refusals of a file's content (a file that is no workbook of its kind, or
// no zip archive) as the answer the engine's caller reads: the refusal's text with status 400, the
// text logged at info level first. Shared by the engines of xlsx and xlsb workbooks; stateless.

#include <string>
#include <utility>

#include "logger_conf.hpp"
#include "util/error.hpp"
#include "workbook/xlsx.hpp"
#include "zip/archive.hpp"

namespace vexa::sqlengines {

//! Runs `body` and answers what it answers. Throws util::HttpError 400 for a workbook::FormatError
//! or a zip::BadZipFile that `body` throws, and passes every other error on.
template <class F>
auto refusing_unreadable_workbooks(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const workbook::FormatError& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, error.what());
    } catch (const zip::BadZipFile& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, error.what());
    }
}

}  // namespace vexa::sqlengines
