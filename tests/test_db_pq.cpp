// The PostgreSQL back-end through the daemon, against servers of the test's own.
#include <gtest/gtest.h>

#include <chrono>

#include "support/daemon_db_fixture.h"
#include "support/daemon_db_hang.h"
#include "support/daemon_lists_fixture.h"
#include "support/hung_server.h"
#include "support/pg_server.h"

using namespace velbo_test;

namespace {

const std::string alice_pw = "s3cret";

// alice owns alicedb, with the tables the requests read.
void add_alice(const pg_server_t& pg)
{
    pg.add_user("alice", alice_pw);
    pg.add_database("alicedb", "alice");
    pg.exec("SET ROLE alice;"
            "CREATE TABLE users (name text, v text);"
            "INSERT INTO users VALUES ('alice', 'red'), ('alice', '  padded  '), ('alice', NULL), ('bob', 'blue');"
            "CREATE TABLE wide (a text, b text, c text);"
            "INSERT INTO wide VALUES ('a1', 'b1', 'c1'), ('a2', 'b2', 'c2')",
            "alicedb");
}

class PqTest : public db_fixture_t {
protected:
    PqTest() { add_alice(pg); }

    std::string alice_tcp() const
    {
        return "tcp://alice:" + alice_pw + "@127.0.0.1:" + std::to_string(pg.port()) + "/alicedb";
    }

    pg_server_t pg;
};

// Connections stay open between requests.
const std::string keep_open = "db_idle_timeout: 60000\n";

const std::string who_request = "SELECT current_user || '@' || current_database()";

} // namespace

TEST_F(PqTest, ConnectionStrings)
{
    pg_server_t sock(pg_server_t::socket_only);
    add_alice(sock);
    // Connection strings without a user name the run-as user.
    run_as_uid = 65534;
    for (const pg_server_t* server : {&pg, &sock}) {
        server->add_user("nobody", "");
        server->add_database("nobody", "nobody");
    }
    pg.trust_tcp_user("nobody");
    pg.add_user("carol w", "p@ss:w/rd%?#&");
    pg.add_database("odd?db/x%y#z", "alice");
    const std::string port = std::to_string(pg.port());
    const std::string any_file = daemon->dir.write("plain.db", "");

    struct case_t {
        std::string tag;
        std::string conn;
        std::string request;
        int error;                              // 0: answers `value`
        std::string value;
        std::vector<std::string> log;           // texts the lookup logs
    };
    const std::string no_user = "No database user name found, name of current user is used";
    const std::string no_db = "No database name found, database \"nobody\" is used";
    const std::vector<case_t> cases{
        {"tcp", alice_tcp(), who_request, 0, "alice@alicedb", {"Use TCP 127.0.0.1:" + port}},
        {"localhost", "tcp://alice:" + alice_pw + "@localhost:" + port + "/alicedb", who_request, 0, "alice@alicedb", {}},
        {"encoded", "tcp://carol+w:p%40ss%3Aw%2Frd%25%3F%23%26@127.0.0.1:" + port + "/alicedb", who_request, 0,
         "carol w@alicedb", {}},
        // A database name holding URI characters reaches that database.
        {"odd_db", "tcp://alice:" + alice_pw + "@127.0.0.1:" + port + "/odd%3Fdb%2Fx%25y%23z", who_request, 0,
         "alice@odd?db/x%y#z", {}},
        {"ipv6", "tcp://alice:" + alice_pw + "@[::1]:" + port + "/alicedb",
         "SELECT host(inet_client_addr())", 0, "::1", {}},
        {"param", alice_tcp() + "?application_name=velbo%20test", "SELECT current_setting('application_name')", 0,
         "velbo test", {}},
        {"tcp_no_user", "tcp://127.0.0.1:" + port, who_request, 0, "nobody@nobody", {no_user, no_db}},
        {"unix", "unix://alice@" + sock.socket_dir() + ":alicedb", who_request, 0, "alice@alicedb",
         {"Use UNIX " + sock.socket_dir()}},
        {"unix_no_user", "unix://" + sock.socket_dir(), who_request, 0, "nobody@nobody", {no_user, no_db}},
        {"wrong_password", "tcp://alice:wrongpw@127.0.0.1:" + port + "/alicedb", who_request, 51, "",
         {"Cannot connect to database: ", "password authentication failed"}},
        {"unknown_param", alice_tcp() + "?no_such_option=1", who_request, 51, "",
         {"Cannot connect to database: invalid connection option \"no_such_option\""}},
        // connect_timeout is read as libpq reads it.
        {"spaced_timeout", alice_tcp() + "?connect_timeout=%203%20", who_request, 0, "alice@alicedb", {}},
        {"bad_timeout", alice_tcp() + "?connect_timeout=5s", who_request, 51, "",
         {"Cannot connect to database: invalid integer value \"5s\" for connection option \"connect_timeout\""}},
        {"file", "file://" + any_file, who_request, 102, "",
         {"Only \"tcp://\" and \"unix://\" schema prefixes are allowed"}},
    };
    std::vector<db_tag_t> tags;
    for (const case_t& c : cases)
        tags.push_back({lp::LOOKUP_PQ, c.tag, c.conn, c.request, {}});
    start(tags);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.tag);
        const size_t mark = log_mark();
        const lp::ServerMessage response = ask_lookup(lp::LOOKUP_PQ, c.tag, "alice");
        EXPECT_EQ(error_of(response), c.error) << response.ShortDebugString();
        if (c.error == 0) {
            EXPECT_EQ(data_of(response), std::vector<std::string>{c.value});
        }
        const std::string logged = log_since(mark);
        for (const std::string& text : c.log)
            EXPECT_NE(logged.find(text), std::string::npos) << logged;
        // Warnings once per connection string, passwords never.
        for (const char* secret : {"s3cret", "wrongpw", "p@ss", "p%40ss"})
            EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
    // A second lookup reuses the entry: no Warnings again.
    const size_t mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "unix_no_user"), std::vector<std::string>{"nobody@nobody"});
    EXPECT_EQ(log_since(mark).find(no_user), std::string::npos);
}

TEST_F(PqTest, RequestsAndValues)
{
    const std::vector<request_case_t> cases{
        // NULL as empty, blanks trimmed.
        {"values", "SELECT v FROM users WHERE name = $u ORDER BY v NULLS FIRST", "alice", 0, {"", "padded", "red"}, ""},
        {"placeholders", "SELECT $u || '|' || $D || '|' || $U", "alice", 0, {"alice|example.org|alice"}, ""},
        {"injection", "SELECT v FROM users WHERE name = $u", "x' OR '1'='1", 0, {}, "Got 0 tuple(s)"},
        {"literal", "SELECT '$$u' || ' $$' || ' 5$'", "alice", 0, {"$u $ 5$"}, ""},
        {"columns", "SELECT a, b, c FROM wide ORDER BY a", "alice", 0, {"a1", "a2"}, "Got 2 tuple(s)"},
        {"update", "UPDATE users SET v = v WHERE name = $u", "alice", 50, {}, "Cannot execute the request: "},
        {"syntax", "SELEC v FROM users", "alice", 50, {}, "Cannot execute the request: ERROR:  syntax error"},
        {"bad_value", "SELECT v FROM users WHERE 1 = $u::int", "1\nx", 50, {},
         "invalid input syntax for type integer: \"1\\nx\""},
        {"blank", "   ", "alice", 102, {}, "Mandatory \"Request\" parameter is not specified"},
    };
    run_request_cases(lp::LOOKUP_PQ, alice_tcp(), cases, keep_open);
    EXPECT_TRUE(check(lp::LOOKUP_PQ, "values", "padded", "alice"));
    EXPECT_FALSE(check(lp::LOOKUP_PQ, "values", "  padded  ", "alice"));
    EXPECT_FALSE(check(lp::LOOKUP_PQ, "values", "RED", "alice"));
    EXPECT_TRUE(check(lp::LOOKUP_PQ, "values", "", "alice"));
    // Every tag shares the one connection.
    EXPECT_EQ(pg.backends_of("alice").size(), 1u);
}

TEST_F(PqTest, ValuesHoldingNulAreRefused)
{
    start({{lp::LOOKUP_PQ, "byuser", alice_tcp(), "SELECT v FROM users WHERE name = $u AND $d <> 'x'", {}},
           {lp::LOOKUP_PQ, "bydomain", alice_tcp(), "SELECT v FROM users WHERE name = $d", {}}},
          keep_open);
    const std::string cut = std::string("alice\0evil", 10);
    struct case_t {
        std::string tag;
        std::string user;
        std::string domain;
        std::string message;
    };
    const std::vector<case_t> cases{
        {"byuser", cut, "example.org", "the value of $1 holds a NUL byte"},
        {"byuser", std::string("alice\0", 6), "example.org", "the value of $1 holds a NUL byte"},
        {"byuser", "alice", std::string("\0", 1), "the value of $2 holds a NUL byte"},
        {"bydomain", "bob", cut, "the value of $1 holds a NUL byte"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.tag + " " + c.message);
        size_t mark = log_mark();
        const lp::ServerMessage response = ask_lookup(lp::LOOKUP_PQ, c.tag, c.user, c.domain);
        EXPECT_EQ(error_of(response), 50) << response.ShortDebugString();
        EXPECT_EQ(response.data_size(), 0);
        EXPECT_NE(log_since(mark).find("Error: Datasource [" + c.tag + ".pq]: Cannot execute the request: " +
                                       c.message + ", which cannot be sent as text"),
                  std::string::npos)
            << log_since(mark);
        mark = log_mark();
        const lp::ServerMessage checked = ask_check(lp::LOOKUP_PQ, c.tag, "red", c.user, c.domain);
        EXPECT_EQ(error_of(checked), 50);
        EXPECT_FALSE(checked.result());
        EXPECT_NE(log_since(mark).find(c.message), std::string::npos) << log_since(mark);
    }
    // The values without the NUL are found, on the one connection.
    EXPECT_TRUE(check(lp::LOOKUP_PQ, "byuser", "red", "alice", "example.org"));
    EXPECT_TRUE(check(lp::LOOKUP_PQ, "bydomain", "red", "bob", "alice"));
    EXPECT_EQ(pg.backends_of("alice").size(), 1u);
}

TEST_F(PqTest, SpoiledConnectionStringsConnectNowhere)
{
    expect_spoiled_conns_refused(lp::LOOKUP_PQ,
                                 {"tcp://{alice}:{" + alice_pw + "}@{127.0.0.1}:" + std::to_string(pg.port()) +
                                  "/{alicedb}?{application_name}={velbo}"},
                                 who_request, {"alice@alicedb"}, keep_open);
    EXPECT_EQ(pg.backends_of("alice").size(), 1u);
}

TEST_F(PqTest, LostConnectionIsRetriedOnce)
{
    start({{lp::LOOKUP_PQ, "who", alice_tcp(), who_request, {}}}, keep_open);
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});

    // Backend terminated between two lookups: one failure logged, one reconnect.
    ASSERT_EQ(pg.terminate_backends("alice"), 1u);
    size_t mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
    EXPECT_EQ(count_of(log_since(mark), "Cannot execute the request: "), 1u) << log_since(mark);
    EXPECT_EQ(pg.backends_of("alice").size(), 1u);

    // Backend killed: the connection breaks without an error code.
    pg.kill_backends("alice");
    mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
    EXPECT_EQ(count_of(log_since(mark), "Cannot execute the request: "), 1u) << log_since(mark);

    // Server restarted.
    pg.restart();
    mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
    EXPECT_EQ(count_of(log_since(mark), "Cannot execute the request: "), 1u) << log_since(mark);
    // The connection stays usable afterwards.
    mark = log_mark();
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
    EXPECT_EQ(log_since(mark).find("Cannot"), std::string::npos) << log_since(mark);

    // Server stopped: the retry cannot connect.
    pg.stop();
    mark = log_mark();
    EXPECT_EQ(error_of(ask_lookup(lp::LOOKUP_PQ, "who")), 51);
    EXPECT_NE(log_since(mark).find("Cannot connect to database: "), std::string::npos) << log_since(mark);
    // And the next request tries again, failing the same way.
    EXPECT_EQ(error_of(ask_lookup(lp::LOOKUP_PQ, "who")), 51);
}

TEST_F(PqTest, HungServerFailsWithinItsBound)
{
    hung_server_t hung;
    const std::string hung_conn = "tcp://alice:x@127.0.0.1:" + std::to_string(hung.port()) + "/db";
    const std::string list = daemon->dir.write("colors.txt", "red\nblue\n");
    start({{lp::LOOKUP_PQ, "hung", hung_conn, who_request, {}},
           {lp::LOOKUP_PQ, "hung_quick", hung_conn + "?connect_timeout=2", who_request, {}},
           {lp::LOOKUP_PQ, "who", alice_tcp(), who_request, {}}},
          keep_open + list_sections_text({{lp::LOOKUP_ALLMATCH, "colors", list}}));

    // Connecting waits 5 seconds, or what the connection string says.
    hang_outcome_t outcome = lookup_behind_hang(*client, lp::LOOKUP_PQ, "hung", "colors", {"red", "green"});
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, (std::vector<bool>{true, false}));
    EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(9000));
    EXPECT_GE(hung.accepted(), 1u);
    outcome = lookup_behind_hang(*client, lp::LOOKUP_PQ, "hung_quick", "colors", {"blue"});
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, std::vector<bool>{true});
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(4500));

    // A server that stops answering after connecting: the query's 10 seconds,
    // then the reconnect's 5, and the checks queued meanwhile are answered.
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
    pg.pause();
    const size_t mark = log_mark();
    outcome = lookup_behind_hang(*client, lp::LOOKUP_PQ, "who", "colors", {"red", "blue", "black"});
    pg.resume();
    EXPECT_EQ(outcome.answered, 4u);
    EXPECT_EQ(outcome.db_error, 51);
    EXPECT_EQ(outcome.list_answers, (std::vector<bool>{true, true, false}));
    EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(14000));
    EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(30000));
    EXPECT_NE(log_since(mark).find("Cannot execute the request: no answer within 10 seconds"), std::string::npos)
        << log_since(mark);
    // Once the server answers again, so does the tag.
    EXPECT_EQ(lookup(lp::LOOKUP_PQ, "who"), std::vector<std::string>{"alice@alicedb"});
}
