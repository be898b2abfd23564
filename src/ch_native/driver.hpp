#pragma once
// The ClickHouse driver behind the database reader's seam (database_reader DatabaseConnection and
// Cursor) over the native-protocol client: a cursor sends its statement, takes the column names
// and types from the result's first block, and hands rows out as the reader asks for them,
// block after block as they come off the socket, so no result is held whole. The values are the
// result model's kinds (see ch_native/block.hpp).
//
// A connection runs one statement at a time; its cursors share its client. A cursor closed
// before its result is read to the end drops the connection (the rest would have to be read off
// the socket first), so the engine opens a new one for its next statement. One thread at a time
// per connection and its cursors.

#include <memory>

#include "ch_native/client.hpp"
#include "database_reader.hpp"

namespace vexa::ch_native {

class ClickHouseConnection final : public database_reader::DatabaseConnection {
  public:
    explicit ClickHouseConnection(std::shared_ptr<Client> client) : client_(std::move(client)) {}

    //! A new cursor. Its execute throws util::ValueError while another result of the
    //! connection is still coming in, NetworkError once the connection is closed, and what the
    //! client throws.
    std::unique_ptr<database_reader::Cursor> cursor() override;
    //! Ends the connection now; a cursor still reading then fails on its next fetch.
    void close() noexcept { client_->close(); }
    [[nodiscard]] bool closed() const { return client_->closed(); }
    [[nodiscard]] const ServerInfo& server() const { return client_->server(); }

  private:
    std::shared_ptr<Client> client_;
};

//! A logged-in connection. Throws what Client::connect throws.
[[nodiscard]] std::shared_ptr<ClickHouseConnection> connect(const Login& login);

}  // namespace vexa::ch_native
