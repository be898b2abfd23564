/*
 * Runs statements over a client that all cursors of a connection share. Execute sends the
 * statement and pulls the first block, whose types fix both the description and the shape that
 * later blocks must keep. Fetch drains the held block into the builder and pulls another only when
 * that one is used up. Both pull through next(), which notes the end of the result; a cursor
 * closed before that ends the client for the other cursors too.
 */
#include "ch_native/driver.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vexa::ch_native {

namespace {

// The frame type that the values of a column of `type` make, as the driver describes it: a text
// column takes a value that is no UTF-8 as none from its first value on, and an unsigned 64-bit
// one stays unsigned in every frame.
data::DataType frame_type(const ColumnType& type) {
    using data::TypeId;
    // Wrappers are peeled off by recursion, so Nullable(UInt16) comes out as int64, like UInt16
    // itself. There is no default case; a value that matches no case falls through to the null
    // type at the end.
    switch (type.kind) {
        case TypeKind::int8:
        case TypeKind::int16:
        case TypeKind::int32:
        case TypeKind::int64:
        case TypeKind::uint8:
        case TypeKind::uint16:
        case TypeKind::uint32:
        case TypeKind::interval:
            return data::make_type(TypeId::int64);
        case TypeKind::uint64:
            return data::make_type(TypeId::uint64);
        case TypeKind::int128:
        case TypeKind::uint128:
        case TypeKind::int256:
        case TypeKind::uint256:
            return data::make_type(TypeId::int128);
        case TypeKind::float32:
        case TypeKind::float64:
            return data::make_type(TypeId::float64);
        case TypeKind::string:
        case TypeKind::fixed_string:
        case TypeKind::enum8:
        case TypeKind::enum16:
        case TypeKind::ipv4:
        case TypeKind::ipv6:
            return data::make_type(TypeId::string);
        case TypeKind::date:
        case TypeKind::date32:
            return data::make_type(TypeId::date);
        case TypeKind::datetime:
        case TypeKind::datetime64:
            return data::make_datetime();
        case TypeKind::decimal32:
        case TypeKind::decimal64:
        case TypeKind::decimal128:
        case TypeKind::decimal256:
            // The precision is 38 whatever the column declares, and the scale is capped to fit it:
            // a Decimal256 of scale 50 is described with scale 38, one of scale 4 keeps its 4.
            return data::make_decimal(38, std::min<std::uint8_t>(type.scale, 38));
        case TypeKind::uuid:
            return data::make_type(TypeId::uuid);
        case TypeKind::boolean:
            return data::make_type(TypeId::boolean);
        case TypeKind::nothing:
            return data::make_type(TypeId::null);
        case TypeKind::nullable:
            return frame_type(*type.nested);
        case TypeKind::low_cardinality:
            return frame_type(type.nested->kind == TypeKind::nullable ? *type.nested->nested
                                                                      : *type.nested);
        case TypeKind::array:
        case TypeKind::tuple:
        case TypeKind::nested:
            return data::make_type(TypeId::list);
        case TypeKind::map:
            return data::make_type(TypeId::structure);
    }
    return data::make_type(TypeId::null);
}

class ClickHouseCursor final : public mypolars::Cursor {
  public:
    // The context reads the time zone through the member client_, the parameter having been moved
    // from, so client_ must stay declared before context_. The zone is an empty string when the
    // server's Hello carried none.
    explicit ClickHouseCursor(std::shared_ptr<Client> client)
        : client_(std::move(client)), context_(client_->server().time_zone) {}
    ~ClickHouseCursor() override { close(); }
    ClickHouseCursor(const ClickHouseCursor&) = delete;
    ClickHouseCursor& operator=(const ClickHouseCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null()) {
            throw util::ValueError("the ClickHouse driver takes no query parameters");
        }
        // Checked before reset(), so a refused execute leaves this cursor's own half-read result,
        // if it has one, as it was and still fetchable.
        if (client_->running()) throw util::ValueError("Unread result found");
        reset();
        client_->send_query(query);
        // Set only once the statement is sent: if sending throws, the cursor does not count as
        // reading and close() leaves the client alone.
        reading_ = true;
        // The first block names the columns; a statement without a result sends none.
        std::optional<Block> first = next();
        if (!first) return;
        header_types_.clear();
        description_.emplace();
        for (std::size_t i = 0; i < first->names.size(); ++i) {
            header_types_.push_back(first->types[i].text);
            // The DB-API tuple: name, type code (the type's text), then sizes, precision and
            // scale that the protocol does not give, and whether nulls may occur.
            description_->push_back({first->names[i],
                                     {first->types[i].text, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, first->types[i].kind == TypeKind::nullable},
                                     frame_type(first->types[i])});
        }
        // Rows that come with the first block are held for fetch, which would otherwise lose them,
        // since a block can be taken from the client only once.
        if (first->rows > 0) {
            check_shape(*first);
            block_ = std::move(first);
        }
    }

    std::optional<std::vector<mypolars::ColumnDescription>> description() override {
        return description_;
    }

    // Returns fewer than max_rows only when the result has ended. For max_rows 100 and blocks of
    // 60 and 70 rows, the first call takes 60 and then 40; the next call starts at row 40 of the
    // second block and takes its last 30.
    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows) {
            if (!block_ || position_ == block_->rows) {
                block_.reset();
                position_ = 0;
                // Stops a fetch after the end, or one without a statement, from asking the client,
                // which may by then be sending another cursor's result.
                if (!reading_) break;
                std::optional<Block> block = next();
                if (!block) break;
                // A block without rows does not mean the end, only an absent block does. block_ is
                // still unset here, so the next round pulls again.
                if (block->rows == 0) continue;
                check_shape(*block);
                block_ = std::move(block);
            }
            const std::size_t take = std::min(max_rows - rows, block_->rows - position_);
            for (std::size_t column = 0; column < block_->columns.size(); ++column) {
                append_values(*block_, column, position_, take, builder.column(column), context_);
            }
            position_ += take;
            rows += take;
        }
        return rows;
    }

    void close() override {
        // Both tests are needed. After a ServerError reading_ is still true but the client has
        // stopped running, and its connection can be kept.
        if (reading_ && client_->running()) {
            // The rest of the result would have to come off the socket before the next
            // statement could be sent: the connection is dropped instead.
            client_->close();
        }
        reset();
    }

  private:
    std::optional<Block> next() {
        std::optional<Block> block = client_->next_block();
        if (!block) reading_ = false;
        return block;
    }

    // Every block of a result has the columns of the first.
    void check_shape(const Block& block) const {
        // Compares the number of columns and their type texts, not their names. Fetch pairs block
        // columns with builder columns by position alone, so a differing block must be stopped
        // before its values are appended.
        bool same = block.types.size() == header_types_.size();
        for (std::size_t i = 0; same && i < block.types.size(); ++i) {
            same = block.types[i].text == header_types_[i];
        }
        if (!same) {
            throw ProtocolError("the server sent a block whose columns differ from the result's");
        }
    }

    // Clears the cursor's own state and touches neither the client nor the socket, so close() has
    // to look at reading_ before calling it.
    void reset() {
        reading_ = false;
        block_.reset();
        position_ = 0;
        description_.reset();
        header_types_.clear();
    }

    std::shared_ptr<Client> client_;
    DecodeContext context_;
    bool reading_ = false;
    std::optional<Block> block_;
    std::size_t position_ = 0;
    // None before a statement, after close and for a statement without a result.
    std::optional<std::vector<mypolars::ColumnDescription>> description_;
    std::vector<std::string> header_types_;
};

}  // namespace

std::unique_ptr<mypolars::Cursor> ClickHouseConnection::cursor() {
    // The cursor holds its own reference, so the client lives on while a cursor does, even if the
    // connection object is gone.
    return std::make_unique<ClickHouseCursor>(client_);
}

std::shared_ptr<ClickHouseConnection> connect(const Login& login) {
    return std::make_shared<ClickHouseConnection>(std::shared_ptr<Client>(Client::connect(login)));
}

}  // namespace vexa::ch_native
