// libFuzzer entry for the DIME record reader: any bytes, read as a stream of records up to the
// first with ME, must give records or end in one of the reader's own errors (the stream cut
// inside data, an unsupported version, a record declaring too much data), never in a crash, an
// overread or an allocation beyond what the bytes justify. The first input byte chooses how
// many bytes each read of the stream gives and how large the reader's buffer is, so that fields
// fall across reads in every way. Every record read must account for the bytes it took, and one
// that can be written back must read back as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger_conf.hpp"
#include "xmla/dime_reader.hpp"

namespace vexa {

// The log is always on here, so that the debug lines are made, and writes nowhere.
bool log_enabled(LogLevel) noexcept { return true; }
void write_log(LogLevel, std::string_view) {}

}  // namespace vexa

namespace {

using namespace vexa::xmla::dime;

void require(bool condition) {
    if (!condition) std::abort();
}

// A record written back (its absent type and data as empty ones) and read again gives the same
// record; only total_len may differ (the options field is written as 4 bytes whatever it was).
void check_round_trip(const Record& record) {
    Record copy = record;
    if (!copy.type) copy.type = Bytes();
    if (!copy.data) copy.data = Bytes();
    Bytes wire;
    copy.save(wire);
    require(wire.size() == copy.wire_size());
    MemoryStream stream(wire, 7);
    BufferedReader reader(stream, 16);
    Record again = Record::load(reader);
    require(reader.consumed() == wire.size() && again.total_len == wire.size());
    again.total_len = record.total_len;
    require(again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t per_read = 1 + data[0] % 32;
    const std::size_t buffer = std::size_t{16} << (data[0] >> 5);
    MemoryStream stream(Bytes(reinterpret_cast<const char*>(data) + 1, size - 1), per_read);
    BufferedReader reader(stream, buffer);
    try {
        for (bool first = true;; first = false) {
            const std::uint64_t before = reader.consumed();
            const Record record = Record::load(reader, first);
            const std::uint64_t taken = reader.consumed() - before;
            require(reader.consumed() <= stream.position());
            // Only the terminating record has an empty type present.
            const Bytes* type = record.type_bytes();
            const bool terminating = type != nullptr && type->empty();
            // A field cut in its padding is complete, and counted with its padding; the stream
            // has ended there, so that is the one padding that can be missing.
            if (terminating) {
                require(record.me == 1 && record.data == Bytes() && record.total_len <= taken + 3);
            } else {
                require(record.total_len >= taken && record.total_len - taken <= 3);
                require(record.version == 1 && record.total_len >= 12);
                for (const auto* field : {&record.id, &record.data}) {
                    require(!*field || !(*field)->empty());
                }
                require(!record.data || record.data->size() <= k_max_data_length);
                // The fields' own lengths account for the total; the options field's is the rest.
                std::uint64_t fields = 12;
                for (const auto* field : {&record.id, &record.data}) {
                    if (*field) fields += len_with_pad((*field)->size());
                }
                if (type != nullptr) fields += len_with_pad(type->size());
                require(record.total_len >= fields && (record.total_len - fields) % 4 == 0);
                require(record.options.has_value() == (record.total_len > fields));
                if (record.options) check_round_trip(record);
            }
            if (record.me) break;
        }
    } catch (const IncompleteReadError&) {
    } catch (const Record::UnsupportedVersion& error) {
        require(error.version() != 1);
    } catch (const RecordTooLarge&) {
    }
    return 0;
}
