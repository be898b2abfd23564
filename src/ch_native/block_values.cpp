// Decoding the values of a block that read_block() has checked.
#include <cstring>
#include <span>
#include <string_view>

#include "ch_native/block.hpp"
#include "data/batch_builder.hpp"
#include "data/error.hpp"
#include "data/value.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace vexa::ch_native {

namespace {

template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::string uuid_text(const std::byte* p) {
    const auto high = load<std::uint64_t>(p);
    const auto low = load<std::uint64_t>(p + 8);
    std::string hex;
    hex.reserve(36);
    util::append_hex(hex, static_cast<std::uint32_t>(high >> 32), 8);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(high >> 16) & 0xFFFF, 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(high) & 0xFFFF, 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(low >> 48), 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(low >> 32) & 0xFFFF, 4);
    util::append_hex(hex, static_cast<std::uint32_t>(low), 8);
    return hex;
}

// The values of a list, collected with the calls a ColumnBuilder takes.
class ListSink {
  public:
    explicit ListSink(std::vector<data::Value>& items) : items_(items) {}
    void null() { items_.emplace_back(); }
    void int64(std::int64_t v) { items_.emplace_back(v); }
    void uint64(std::uint64_t v) { items_.emplace_back(v); }
    void float64(double v) { items_.emplace_back(v); }
    void decimal(data::Int128 unscaled, std::uint8_t scale) {
        items_.emplace_back(data::Decimal{unscaled, scale});
    }
    void string(std::string_view v) { items_.emplace_back(v); }
    void bytes(std::span<const std::byte> v) {
        items_.emplace_back(
            data::Bytes{std::string(reinterpret_cast<const char*>(v.data()), v.size())});
    }
    void date(util::Date v) { items_.emplace_back(v); }
    void datetime(util::DateTime v) { items_.emplace_back(v); }
    void uuid(std::string_view v) { items_.emplace_back(v); }
    void value(const data::Value& v) { items_.push_back(v); }

  private:
    std::vector<data::Value>& items_;
};

template <class Sink>
void text_value(Sink& out, const std::byte* p, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(p), size);
    if (util::is_valid_utf8(text)) {
        out.string(text);
    } else {
        out.bytes({p, size});
    }
}

class Decoder {
  public:
    Decoder(const std::byte* base, DecodeContext& context) : base_(base), context_(context) {}

    template <class Sink>
    void decode(const ColumnType& type, const ColumnSpan& span, std::size_t begin,
                std::size_t count, Sink& out) {
        const std::byte* values = base_ + span.offset;
        const std::size_t width = type.width();
        const std::byte* p = values + begin * width;
        switch (type.kind) {
            case TypeKind::int8:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int8_t>(p + i));
                return;
            case TypeKind::int16:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int16_t>(p + 2 * i));
                return;
            case TypeKind::int32:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int32_t>(p + 4 * i));
                return;
            case TypeKind::int64:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int64_t>(p + 8 * i));
                return;
            case TypeKind::uint8:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint8_t>(p + i));
                return;
            case TypeKind::uint16:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint16_t>(p + 2 * i));
                return;
            case TypeKind::uint32:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint32_t>(p + 4 * i));
                return;
            case TypeKind::uint64:
                for (std::size_t i = 0; i < count; ++i) out.uint64(load<std::uint64_t>(p + 8 * i));
                return;
            case TypeKind::float32:
                for (std::size_t i = 0; i < count; ++i) out.float64(load<float>(p + 4 * i));
                return;
            case TypeKind::float64:
                for (std::size_t i = 0; i < count; ++i) out.float64(load<double>(p + 8 * i));
                return;
            case TypeKind::decimal32:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<std::int32_t>(p + 4 * i), type.scale);
                return;
            case TypeKind::decimal64:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<std::int64_t>(p + 8 * i), type.scale);
                return;
            case TypeKind::decimal128:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<data::Int128>(p + 16 * i), type.scale);
                return;
            case TypeKind::date:
                for (std::size_t i = 0; i < count; ++i)
                    out.date(util::Date{load<std::uint16_t>(p + 2 * i)});
                return;
            case TypeKind::datetime: {
                util::TimeZone& zone = context_.zone_of(type);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::int64_t seconds = load<std::uint32_t>(p + 4 * i);
                    out.datetime(util::DateTime{
                        (seconds + zone.offset_at(seconds)) * util::k_micros_per_second,
                        std::nullopt});
                }
                return;
            }
            case TypeKind::enum8:
            case TypeKind::enum16:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::int16_t code = type.kind == TypeKind::enum8
                                                  ? load<std::int8_t>(p + i)
                                                  : load<std::int16_t>(p + 2 * i);
                    const std::string* name = type.name_of(code);
                    if (name == nullptr) {
                        throw data::DataError("the server sent the value " + std::to_string(code) +
                                              " that " + type.text + " does not name");
                    }
                    out.string(*name);
                }
                return;
            case TypeKind::uuid:
                for (std::size_t i = 0; i < count; ++i) out.uuid(uuid_text(p + 16 * i));
                return;
            case TypeKind::nothing:
                for (std::size_t i = 0; i < count; ++i) out.null();
                return;
            case TypeKind::fixed_string:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::byte* value = p + i * width;
                    std::size_t size = width;
                    while (size > 0 && value[size - 1] == std::byte{0}) --size;
                    text_value(out, value, size);
                }
                return;
            case TypeKind::string:
                for (std::size_t i = 0; i < count; ++i) {
                    const auto [offset, size] = span.strings[begin + i];
                    text_value(out, base_ + offset, size);
                }
                return;
            case TypeKind::nullable: {
                // Runs of values go to the nested type in one call.
                const std::byte* nulls = values + begin;
                std::size_t i = 0;
                while (i < count) {
                    if (nulls[i] != std::byte{0}) {
                        out.null();
                        ++i;
                        continue;
                    }
                    std::size_t run = i;
                    while (run < count && nulls[run] == std::byte{0}) ++run;
                    decode(*type.nested, *span.nested, begin + i, run - i, out);
                    i = run;
                }
                return;
            }
            case TypeKind::array:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t row = begin + i;
                    const std::uint64_t first =
                        row == 0 ? 0 : load<std::uint64_t>(values + (row - 1) * 8);
                    const std::uint64_t end = load<std::uint64_t>(values + row * 8);
                    data::List list;
                    list.items.reserve(static_cast<std::size_t>(end - first));
                    ListSink items(list.items);
                    decode(*type.nested, *span.nested, static_cast<std::size_t>(first),
                           static_cast<std::size_t>(end - first), items);
                    out.value(data::Value(std::move(list)));
                }
                return;
        }
    }

  private:
    const std::byte* base_;
    DecodeContext& context_;
};

}  // namespace

util::TimeZone& DecodeContext::zone_of(const ColumnType& type) {
    const std::string& name = type.time_zone.empty() ? server_zone_ : type.time_zone;
    auto found = zones_.find(name);
    if (found != zones_.end()) return found->second;
    try {
        return zones_.emplace(name, util::TimeZone(name)).first->second;
    } catch (const util::ValueError&) {
        throw data::DataError("the time zone " + name + " of a " + type.text +
                              " column is not known here");
    }
}

void append_values(const Block& block, std::size_t index, std::size_t begin, std::size_t count,
                   data::ColumnBuilder& out, DecodeContext& context) {
    Decoder decoder(block.bytes.bytes.data() + block.bytes.base, context);
    decoder.decode(block.types.at(index), block.columns.at(index), begin, count, out);
}

}  // namespace vexa::ch_native
