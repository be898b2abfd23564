// libFuzzer entry for the ClickHouse block reader: any bytes, read as the body of a Data packet,
// must end in a block or in one of the reader's own errors, never in a crash, an overread or an
// allocation beyond what the bytes justify. A block that reads must keep the promise its decoder
// relies on: every value it notes lies inside the block's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ch_native/block.hpp"
#include "data/error.hpp"

namespace {

using namespace vexa::ch_native;

class Bytes final : public Source {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read_some(std::byte* out, std::size_t size) override {
        // A few bytes at a time, as a socket may give them.
        const std::size_t n = std::min({size, size_ - pos_, std::size_t{13}});
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void require(bool condition) {
    if (!condition) std::abort();
}

// `rows` values of `type` noted by `span` lie within the `size` bytes at `base`.
void check(const ColumnType& type, const ColumnSpan& span, std::size_t rows, const std::byte* base,
           std::size_t size) {
    require(span.rows == rows);
    switch (type.kind) {
        case TypeKind::string:
            require(span.strings.size() == rows);
            for (const auto& [offset, length] : span.strings) {
                require(offset <= size && length <= size - offset);
            }
            return;
        case TypeKind::nullable:
            require(span.offset <= size && rows <= size - span.offset);
            check(*type.nested, *span.nested, rows, base, size);
            return;
        case TypeKind::array:
        case TypeKind::map:
        case TypeKind::nested: {
            require(span.offset <= size && rows * 8 <= size - span.offset);
            std::uint64_t previous = 0;
            for (std::size_t row = 0; row < rows; ++row) {
                std::uint64_t end = 0;
                std::memcpy(&end, base + span.offset + row * 8, sizeof end);
                require(end >= previous);
                previous = end;
            }
            if (type.kind == TypeKind::array) {
                check(*type.nested, *span.nested, previous, base, size);
                return;
            }
            require(span.children.size() == type.children.size());
            for (std::size_t i = 0; i < type.children.size(); ++i) {
                check(type.children[i], span.children[i], previous, base, size);
            }
            return;
        }
        case TypeKind::tuple:
            require(span.children.size() == type.children.size());
            for (std::size_t i = 0; i < type.children.size(); ++i) {
                check(type.children[i], span.children[i], rows, base, size);
            }
            return;
        case TypeKind::low_cardinality: {
            const ColumnType& inner = *type.nested;
            const ColumnType& keys = inner.kind == TypeKind::nullable ? *inner.nested : inner;
            std::size_t told = 0;
            for (const DictionaryPart& part : span.parts) {
                require(part.index_width == 1 || part.index_width == 2 || part.index_width == 4 ||
                        part.index_width == 8);
                require(part.offset <= size && part.rows * part.index_width <= size - part.offset);
                check(keys, *part.keys, part.keys->rows, base, size);
                for (std::size_t i = 0; i < part.rows; ++i) {
                    std::uint64_t index = 0;
                    std::memcpy(&index, base + part.offset + i * part.index_width,
                                part.index_width);
                    require(index < part.keys->rows);
                }
                told += part.rows;
            }
            require(told == rows);
            return;
        }
        default:
            require(span.offset <= size && rows * type.width() <= size - span.offset);
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes source(data, size);
    WireReader reader(source);
    try {
        const Block block = read_block(reader);
        require(block.names.size() == block.types.size());
        require(block.rows == 0 ? block.columns.empty()
                                : block.columns.size() == block.types.size());
        const std::byte* base = block.bytes.bytes.data() + block.bytes.base;
        const std::size_t bytes = block.bytes.bytes.size() - block.bytes.base;
        for (std::size_t i = 0; i < block.columns.size(); ++i) {
            check(block.types[i], block.columns[i], block.rows, base, bytes);
        }
    } catch (const ProtocolError&) {
    } catch (const vexa::data::DataError&) {
    }
    return 0;
}
