// Writes of the built service across a crash: clients add variables and connections at once, the
// service is killed while they do, and after the restart every addition it had answered is there.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

// Several client threads post uniquely named variables and connections, and a name is recorded
// only after its 200 answer. Once enough are recorded, the main thread kills the service with the
// clients still writing, joins them, restarts the service and looks for each recorded name in the
// stored lists. The check goes one way: a write cut off before its answer may or may not be
// stored, and neither outcome fails the test. The kill has to come before the stop flag, or no
// write would be under way when it lands.
TEST(WriteCrash, EveryAnsweredWriteSurvivesAKill) {
    ServiceSite site("salt");
    ServiceProcess& service = site.service();
    const std::uint16_t port = service.port();

    constexpr int k_clients = 8;
    constexpr int k_answered_before_the_kill = 200;
    std::mutex mutex;
    std::set<std::string> variables;    // guarded by mutex: answered 200
    std::set<std::string> connections;  // guarded by mutex: answered 200
    // Atomic because the main thread polls it without taking the mutex.
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < k_clients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                // Client number and turn make each name unique, as in "3_14", so the sets lose
                // nothing to duplicates.
                const std::string name = std::to_string(c) + "_" + std::to_string(i);
                const bool variable = i % 2 == 0;
                const Json body =
                    variable ? Json{{"name", "v" + name}, {"is_string", true}, {"val", name}}
                             : Json{{"name", "c" + name},
                                    {"engine", "sqlite"},
                                    {"custom_options", {{"database", "/tmp/none.sqlite"}}}};
                try {
                    TestClient client(port);
                    const auto answer =
                        client.request("POST", variable ? "/variable/add" : "/connection/add",
                                       body.dump(), {{"Content-Type", "application/json"}});
                    // An unanswered or refused write is not recorded, as the service promised
                    // nothing about it.
                    if (answer.ec || answer.status() != 200) continue;  // cut by the kill
                } catch (const std::exception&) {
                    return;  // the service is gone
                }
                std::scoped_lock lock(mutex);
                (variable ? variables : connections).insert(body["name"].get<std::string>());
                ++answered;
            }
        });
    }
    // Also ends if the service dies by itself, so the wait cannot last forever.
    while (answered < k_answered_before_the_kill && service.running()) {
        std::this_thread::yield();
    }
    // 128 plus signal 9, SIGKILL, which a process cannot catch, so no shutdown code gets to run.
    EXPECT_EQ(service.kill(), 128 + 9);
    stop = true;
    for (auto& client : clients) client.join();

    service.start_ready();
    std::set<std::string> stored_variables;
    for (const Json& row : site.ok("GET", "/variable/list")) {
        stored_variables.insert(row.at("name").get<std::string>());
    }
    std::set<std::string> stored_connections;
    for (const Json& row : site.ok("GET", "/connection/list")) {
        stored_connections.insert(row.at("name").get<std::string>());
    }
    std::scoped_lock lock(mutex);
    // Guards against passing with too few writes: each count follows an insert of a new name, so
    // the sets hold at least as many names as were counted.
    ASSERT_GE(variables.size() + connections.size(), std::size_t{k_answered_before_the_kill});
    for (const std::string& name : variables) EXPECT_TRUE(stored_variables.contains(name)) << name;
    for (const std::string& name : connections) {
        EXPECT_TRUE(stored_connections.contains(name)) << name;
    }
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
