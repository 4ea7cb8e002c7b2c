// What the collector tells a player who asks what it stores of their
// machine, over SQLite and PostgreSQL: every row of theirs, whole, and
// nothing of another machine.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "collector/api.h"
#include "collector/json_text.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using collector::Listing;

const std::string kMine = "341A3D094D92CDAB";
const std::string kOther = "00112233AABBCCDD";

std::string Decoded64(const std::string& text) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(digits.find(c));
        if ((count += 6) >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return bytes;
}

std::string EventBody(const std::string& machine, const std::string& session,
                      const std::string& more = "") {
    return "code=1&info=" + UrlEncode(ItemInfo(machine, session, more));
}

class Export : public OverBackend {
  protected:
    void Send(std::string_view path, const std::string& body, int error) {
        ASSERT_EQ(Post(collector_->Url(path), body).json["error"], error) << body;
    }

    // The listing's rows of `machine`, by id.
    std::map<std::int64_t, Json::Value> ListedOf(Listing listing, const std::string& machine) {
        std::map<std::int64_t, Json::Value> rows;
        for (const auto& row : Rows(collector_->store(), listing)) {
            if (row["machine"] == machine) {
                rows[row["id"].asInt64()] = row;
            }
        }
        return rows;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Export, testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

TEST_P(Export, GivesEveryRowOfTheMachineWholeAndNothingOfAnother) {
    const std::string event = EventBody(kMine, "m1"), device = DeviceBody(kMine, "os-m");
    const std::string batch = BatchBody({{kMine, "m2"}, {kMine, "m3"}}, ",\"Sequence\":0");
    const std::string shared = BatchBody({{kOther, "o1"}, {kMine, "m4"}}, ",\"Sequence\":1");
    Send(collector::kEventPath, event, 0);
    Send(collector::kDevicePath, device, 0);
    Send(collector::kBatchPath, batch, 0);
    Send(collector::kBatchPath, shared, 0);
    Send(collector::kEventPath, EventBody(kOther, "o2"), 0);
    Send(collector::kDevicePath, DeviceBody(kOther, "os-o"), 0);
    // Refused bodies: the machine's in either form, one that is not UTF-8
    // (kept as it came), and another machine's that merely quotes the identifier.
    const std::set<std::string> refusedMine = {
        EventBody(kMine, "r1") + "&junk",
        "code=1&info=" + UrlEncode("{\"Machid\":\"0x341a3d09, 0x4d92cdab\"}"),
        EventBody(kMine, "r3") + "&junk=\xff\xfe\x01",
    };
    for (const auto& body : refusedMine) {
        Send(collector::kEventPath, body, body.find("Machid") != std::string::npos ? 3 : 1);
    }
    Send(collector::kEventPath,
         EventBody(kOther, "r4", ",\"ErrorMsg\":\"" + kMine + "\"") + "&junk", 1);

    // The fragment's form names the same machine.
    const auto rows = collector_->store().MachineRows("0x341a3d09, 0x4D92CDAB");
    const std::string text = collector::MachineJson(kMine, rows);
    EXPECT_EQ(text.find(kOther), std::string::npos) << text;
    std::string problem;
    const auto parsed = collector::ParseStrictJson(text, problem);
    ASSERT_TRUE(parsed && parsed->isObject()) << problem << "\n" << text;
    const Json::Value& exported = *parsed;
    EXPECT_EQ(exported["machine"], kMine);

    // Events and device reports: the listing's rows of the machine, every column.
    for (const auto& [listing, name, count] :
         {std::tuple{Listing::Events, "events", 4u}, {Listing::Devices, "devices", 1u}}) {
        const auto listed = ListedOf(listing, kMine);
        EXPECT_EQ(listed.size(), count) << name;
        ASSERT_EQ(exported[name].size(), listed.size()) << name;
        for (const auto& row : exported[name]) {
            EXPECT_EQ(row, listed.at(row["id"].asInt64())) << name;
        }
    }
    // Requests: the machine's own whole, the shared batch without its body.
    std::set<std::string> bodies;
    int sharedRows = 0;
    for (const auto& row : exported["requests"]) {
        if (row["shared"] == 1) {
            ++sharedRows;
            EXPECT_TRUE(row["raw_body"].isNull());
            EXPECT_TRUE(row["machine"].isNull());
            EXPECT_EQ(row["endpoint"], "batch");
        } else {
            EXPECT_EQ(row["shared"], 0);
            EXPECT_EQ(row["machine"], kMine);
            bodies.insert(row["raw_body"].asString());
        }
    }
    EXPECT_EQ(sharedRows, 1);
    EXPECT_EQ(bodies, (std::set<std::string>{event, device, batch}));
    // Refusals: the bodies exactly as they came, base64 where not UTF-8.
    std::set<std::string> refused;
    for (const auto& row : exported["rejects"]) {
        refused.insert(row["raw_body"].isNull() ? Decoded64(row["raw_body_base64"].asString())
                                                : row["raw_body"].asString());
    }
    EXPECT_EQ(refused, refusedMine);

    // A machine without rows has empty tables; a text that is no identifier is refused.
    const auto nobody = collector::ParseStrictJson(
        collector::MachineJson("0000000000000001",
                               collector_->store().MachineRows("0000000000000001")),
        problem);
    ASSERT_TRUE(nobody) << problem;
    for (const char* name : {"requests", "events", "devices", "rejects"}) {
        EXPECT_TRUE((*nobody)[name].isArray() && (*nobody)[name].empty()) << name;
    }
    EXPECT_THROW(collector_->store().MachineRows("not a machine"), std::runtime_error);

    // The program's command prints the same, as one line.
    const auto [status, output] = RunCollector({"export", kMine, "--database", database_});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, text + "\n");
    const auto [badStatus, badOutput] = RunCollector({"export", "nobody", "--database", database_});
    EXPECT_EQ(badStatus, 1);
    EXPECT_NE(badOutput.find("not a machine identifier"), std::string::npos) << badOutput;
}

TEST_P(Export, IsOneMomentWhileReportsOfTheMachineArrive) {
    // Each event report is one request and one event; an export read in
    // pieces would see events whose requests came after its first query.
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 4; ++sender) {
        senders.emplace_back([&, sender] {
            for (int n = 0; !stop; ++n) {
                const auto answer = Post(collector_->Url(collector::kEventPath),
                                         EventBody(kMine, std::to_string(sender * 100000 + n)));
                stored += answer.json["error"] == 0 ? 1 : 0;
            }
        });
    }
    std::size_t exports = 0, lastEvents = 0;
    bool whole = true;
    while (whole && (exports < 200 || (stored < 400 && exports < 20000))) {
        const auto rows = collector_->store().MachineRows(kMine);
        const std::size_t requests = rows.at("requests").rows.size();
        const std::size_t events = rows.at("events").rows.size();
        whole = requests == events;
        EXPECT_EQ(requests, events) << "export " << exports;
        EXPECT_GE(events, lastEvents);
        lastEvents = events;
        ++exports;
    }
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_GE(stored, 400);
}

}  // namespace
}  // namespace collector_test
