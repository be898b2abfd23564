#include "ch_native/driver.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vexa::ch_native {

namespace {

class ClickHouseCursor final : public mypolars::Cursor {
  public:
    explicit ClickHouseCursor(std::shared_ptr<Client> client)
        : client_(std::move(client)), context_(client_->server().time_zone) {}
    ~ClickHouseCursor() override { close(); }
    ClickHouseCursor(const ClickHouseCursor&) = delete;
    ClickHouseCursor& operator=(const ClickHouseCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null()) {
            throw util::ValueError("the ClickHouse driver takes no query parameters");
        }
        if (client_->running()) throw util::ValueError("Unread result found");
        reset();
        client_->send_query(query);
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
                                      nullptr, first->types[i].kind == TypeKind::nullable}});
        }
        if (first->rows > 0) {
            check_shape(*first);
            block_ = std::move(first);
        }
    }

    std::optional<std::vector<mypolars::ColumnDescription>> description() override {
        return description_;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows) {
            if (!block_ || position_ == block_->rows) {
                block_.reset();
                position_ = 0;
                if (!reading_) break;
                std::optional<Block> block = next();
                if (!block) break;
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
        bool same = block.types.size() == header_types_.size();
        for (std::size_t i = 0; same && i < block.types.size(); ++i) {
            same = block.types[i].text == header_types_[i];
        }
        if (!same) {
            throw ProtocolError("the server sent a block whose columns differ from the result's");
        }
    }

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
    std::optional<std::vector<mypolars::ColumnDescription>> description_;
    std::vector<std::string> header_types_;
};

}  // namespace

std::unique_ptr<mypolars::Cursor> ClickHouseConnection::cursor() {
    return std::make_unique<ClickHouseCursor>(client_);
}

std::shared_ptr<ClickHouseConnection> connect(const Login& login) {
    return std::make_shared<ClickHouseConnection>(std::shared_ptr<Client>(Client::connect(login)));
}

}  // namespace vexa::ch_native
