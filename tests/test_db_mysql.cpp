// The MySQL/MariaDB back-end through the daemon, against a server of the test's own.
#include <gtest/gtest.h>

#include <chrono>

#include "support/daemon_db_fixture.h"
#include "support/daemon_db_hang.h"
#include "support/daemon_lists_fixture.h"
#include "support/hung_server.h"
#include "support/mariadb_server.h"

using namespace velbo_test;

namespace {

const std::string alice_pw = "s3cret";

// Connections stay open between requests.
const std::string keep_open = "db_idle_timeout: 60000\n";

const std::string who_request = "SELECT CONCAT(CURRENT_USER(), '/', IFNULL(DATABASE(), '-'))";

class MysqlTest : public db_fixture_t {
protected:
    MysqlTest()
    {
        my.exec("CREATE DATABASE shop;"
                "CREATE TABLE shop.users (name varchar(40), v varchar(40));"
                "INSERT INTO shop.users VALUES ('alice', 'red'), ('alice', '  padded  '), ('alice', NULL), ('bob', 'blue');"
                "CREATE TABLE shop.wide (a varchar(10), b varchar(10), c varchar(10));"
                "INSERT INTO shop.wide VALUES ('a1', 'b1', 'c1'), ('a2', NULL, 'c2'), (NULL, 'b3', 'c3')");
        my.add_user("alice", alice_pw, "shop");
    }

    std::string alice_tcp() const
    {
        return "tcp://alice:" + alice_pw + "@127.0.0.1:" + std::to_string(my.port()) + "/shop";
    }

    struct case_t {
        std::string tag;
        std::string conn;
        std::string request;
        int error;                      // 0: answers `rows`
        std::vector<std::string> rows;
        std::vector<std::string> log;   // texts the lookup logs
    };

    // Starts one tag per case, then looks each up for alice: its error, its
    // rows, the texts it logs, and none of `secrets` in the log.
    void run_cases(const std::vector<case_t>& cases, const std::vector<std::string>& secrets = {})
    {
        std::vector<db_tag_t> tags;
        for (const case_t& c : cases)
            tags.push_back({lp::LOOKUP_MYSQL, c.tag, c.conn, c.request, {}});
        start(tags, keep_open);
        for (const case_t& c : cases) {
            SCOPED_TRACE(c.tag);
            const size_t mark = log_mark();
            const lp::ServerMessage response = ask_lookup(lp::LOOKUP_MYSQL, c.tag, "alice");
            EXPECT_EQ(error_of(response), c.error) << response.ShortDebugString();
            EXPECT_EQ(data_of(response), c.rows);
            const std::string logged = log_since(mark);
            for (const std::string& text : c.log)
                EXPECT_NE(logged.find(text), std::string::npos) << logged;
            for (const std::string& secret : secrets)
                EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        }
    }

    mariadb_server_t my;
};

} // namespace

TEST_F(MysqlTest, ConnectionStrings)
{
    my.add_user("carol w", "p@ss:w/rd%?#&", "shop");
    const std::string port = std::to_string(my.port());
    const std::string any_file = daemon->dir.write("plain.db", "");
    const std::vector<case_t> cases{
        {"tcp", alice_tcp(), who_request, 0, {"alice@127.0.0.1/shop"}, {"Use TCP 127.0.0.1:" + port}},
        {"localhost", "tcp://alice:" + alice_pw + "@localhost:" + port + "/shop", who_request, 0,
         {"alice@127.0.0.1/shop"}, {}},
        {"ipv6", "tcp://alice:" + alice_pw + "@[::1]:" + port + "/shop", who_request, 0, {"alice@::1/shop"},
         {"Use TCP [::1]:" + port}},
        {"no_database", "tcp://alice:" + alice_pw + "@127.0.0.1:" + port, who_request, 0, {"alice@127.0.0.1/-"}, {}},
        {"encoded", "tcp://carol+w:p%40ss%3Aw%2Frd%25%3F%23%26@127.0.0.1:" + port + "/shop", who_request, 0,
         {"carol w@127.0.0.1/shop"}, {}},
        {"unix", "unix://alice:" + alice_pw + "@" + my.socket_path() + ":shop", who_request, 0, {"alice@localhost/shop"},
         {"Use UNIX " + my.socket_path()}},
        {"wrong_password", "tcp://alice:wrongpw@127.0.0.1:" + port + "/shop", who_request, 51, {},
         {"Cannot connect to database: Access denied for user 'alice'"}},
        {"file", "file://" + any_file, who_request, 102, {},
         {"Only \"tcp://\" and \"unix://\" schema prefixes are allowed"}},
    };
    run_cases(cases, {"s3cret", "wrongpw", "p@ss", "p%40ss"});
}

TEST_F(MysqlTest, RequestsAndValues)
{
    const std::vector<request_case_t> cases{
        // NULL as empty, blanks kept.
        {"values", "SELECT v FROM users WHERE name = $u ORDER BY v", "alice", 0, {"", "  padded  ", "red"},
         "Found 1 column(s) in result set"},
        {"placeholders", "SELECT CONCAT($u, '|', $D, '|', $U)", "alice", 0, {"alice|example.org|alice"}, ""},
        {"injection", "SELECT v FROM users WHERE name = $u", "x' OR '1'='1", 0, {}, ""},
        {"literal", "SELECT CONCAT('$$u', ' $$', ' 5$')", "alice", 0, {"$u $ 5$"}, ""},
        {"columns", "SELECT a, b, c FROM wide ORDER BY c", "alice", 0, {"a1", "a2", ""},
         "Found 3 column(s) in result set"},
        {"long", "SELECT REPEAT('x', 100000)", "alice", 0, {std::string(100000, 'x')}, ""},
        {"update", "UPDATE users SET v = v WHERE name = $u", "alice", 50, {}, "Cannot get statement metadata: "},
        {"syntax", "SELEC v FROM users", "alice", 50, {}, "Cannot prepare the statement: You have an error in your SQL syntax"},
        {"no_table", "SELECT v FROM missing WHERE name = $u", "alice", 50, {},
         "Cannot prepare the statement: Table 'shop.missing' doesn't exist"},
        // More placeholders in the text than values: refused before binding.
        {"extra_placeholder", "SELECT CONCAT($u, ?)", "alice", 50, {},
         "Cannot bind input parameters: 2 placeholders for 1 values"},
        {"blank", " \t ", "alice", 102, {}, "Mandatory \"Request\" parameter is not specified"},
    };
    run_request_cases(lp::LOOKUP_MYSQL, alice_tcp(), cases, keep_open);
    EXPECT_TRUE(check(lp::LOOKUP_MYSQL, "values", "  padded  ", "alice"));
    EXPECT_FALSE(check(lp::LOOKUP_MYSQL, "values", "padded", "alice"));
    EXPECT_FALSE(check(lp::LOOKUP_MYSQL, "values", "RED", "alice"));
    EXPECT_TRUE(check(lp::LOOKUP_MYSQL, "values", "", "alice"));
    // Every tag shares the one connection.
    EXPECT_EQ(my.connections_of("alice").size(), 1u);
}

TEST_F(MysqlTest, OptionTable)
{
    const auto with = [this](const std::string& options) { return alice_tcp() + "?" + options; };
    const auto set_ok = [](const std::string& key) { return "database option \"" + key + "\" is set OK"; };
    const auto invalid = [](const std::string& detail) { return "Invalid option string (option " + detail + ")"; };
    const std::vector<case_t> cases{
        {"connect_timeout", with("connect-timeout=5"), who_request, 0, {"alice@127.0.0.1/shop"}, {set_ok("connect-timeout")}},
        {"plus_sign", with("connect-timeout=%2B7"), who_request, 0, {"alice@127.0.0.1/shop"}, {set_ok("connect-timeout")}},
        {"reconnect_lower", with("reconnect=yes"), who_request, 0, {"alice@127.0.0.1/shop"}, {set_ok("reconnect")}},
        {"compression", with("compression=On"), "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                                "WHERE VARIABLE_NAME = 'COMPRESSION'",
         0, {"ON"}, {set_ok("compression")}},
        {"charset", with("charset=latin1"), "SELECT @@character_set_client", 0, {"latin1"}, {set_ok("charset")}},
        {"init", with("init=SET%20@v%3D'from%20init'"), "SELECT @v", 0, {"from init"}, {set_ok("init")}},
        {"nonblock", with("nonblock=0"), who_request, 0, {"alice@127.0.0.1/shop"}, {set_ok("nonblock")}},
        {"two", with("read-timeout=30&write-timeout=30"), who_request, 0, {"alice@127.0.0.1/shop"},
         {set_ok("read-timeout"), set_ok("write-timeout")}},
        {"bad_bool", with("reconnect=maybe"), who_request, 102, {},
         {invalid("\"reconnect\": \"maybe\" is not valid boolean value")}},
        {"bad_int", with("connect-timeout=5s"), who_request, 102, {},
         {invalid("\"connect-timeout\": \"5s\" is not valid integer value")}},
        {"negative", with("connect-timeout=-1"), who_request, 102, {},
         {invalid("\"connect-timeout\": \"-1\" is not valid integer value")}},
        {"overflow", with("read-timeout=4294967296"), who_request, 102, {},
         {invalid("\"read-timeout\": \"4294967296\" is not valid integer value")}},
        {"unknown", with("Reconnect=yes"), who_request, 102, {}, {invalid("\"Reconnect\" is unknown")}},
        {"empty", with("init="), who_request, 102, {}, {invalid("\"init\" cannot be empty")}},
    };
    run_cases(cases);
    // Refused options never reach the server.
    EXPECT_EQ(my.connections_of("alice").size(), 8u);
}

TEST_F(MysqlTest, ReadTimeoutFromTheConnectionString)
{
    start({{lp::LOOKUP_MYSQL, "slow", alice_tcp() + "?read-timeout=1", "SELECT SLEEP(4)", {}}}, keep_open);
    const size_t mark = log_mark();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(ask_lookup(lp::LOOKUP_MYSQL, "slow", "alice")), 52);
    // Two attempts of about a second each.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3500));
    EXPECT_EQ(count_of(log_since(mark), "Cannot execute the statement: "), 2u) << log_since(mark);
}

TEST_F(MysqlTest, LostConnectionIsRetriedOnce)
{
    start({{lp::LOOKUP_MYSQL, "who", alice_tcp(), who_request, {}}}, keep_open);
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});

    // Connection killed between two lookups: one failure logged, one reconnect.
    ASSERT_EQ(my.kill_connections("alice"), 1u);
    size_t mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});
    EXPECT_EQ(count_of(log_since(mark), "Error: "), 1u) << log_since(mark);
    EXPECT_EQ(my.connections_of("alice").size(), 1u);

    my.restart();
    mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});
    EXPECT_EQ(count_of(log_since(mark), "Error: "), 1u) << log_since(mark);
    mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});
    EXPECT_EQ(log_since(mark).find("Error: "), std::string::npos) << log_since(mark);

    my.stop();
    mark = log_mark();
    EXPECT_EQ(error_of(ask_lookup(lp::LOOKUP_MYSQL, "who")), 51);
    EXPECT_NE(log_since(mark).find("Cannot connect to database: "), std::string::npos) << log_since(mark);
    EXPECT_EQ(error_of(ask_lookup(lp::LOOKUP_MYSQL, "who")), 51);
}

TEST_F(MysqlTest, HungServerFailsWithinItsBound)
{
    hung_server_t hung;
    const std::string hung_conn = "tcp://alice:x@127.0.0.1:" + std::to_string(hung.port()) + "/db";
    const std::string list = daemon->dir.write("colors.txt", "red\nblue\n");
    start({{lp::LOOKUP_MYSQL, "hung", hung_conn, who_request, {}},
           {lp::LOOKUP_MYSQL, "hung_quick", hung_conn + "?connect-timeout=1&read-timeout=1", who_request, {}},
           {lp::LOOKUP_MYSQL, "who", alice_tcp(), who_request, {}}},
          keep_open + list_sections_text({{lp::LOOKUP_ALLMATCH, "colors", list}}));

    hang_outcome_t outcome = lookup_behind_hang(*client, lp::LOOKUP_MYSQL, "hung", "colors", {"red", "green"});
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, (std::vector<bool>{true, false}));
    EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(16000));
    EXPECT_GE(hung.accepted(), 1u);
    outcome = lookup_behind_hang(*client, lp::LOOKUP_MYSQL, "hung_quick", "colors", {"blue"});
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, std::vector<bool>{true});
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(4500));

    // A server that stops answering after connecting.
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});
    my.pause();
    outcome = lookup_behind_hang(*client, lp::LOOKUP_MYSQL, "who", "colors", {"red", "blue", "black"});
    my.resume();
    EXPECT_EQ(outcome.answered, 4u);
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, (std::vector<bool>{true, true, false}));
    EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(10000));
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(35000));
    EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, "who"), std::vector<std::string>{"alice@127.0.0.1/shop"});
}
