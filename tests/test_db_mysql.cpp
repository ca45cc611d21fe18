// The MySQL/MariaDB back-end through the daemon, against a server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/child_process.h"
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

// Each column type and some computed values, with the values that test
// their text form: floating-point numbers in fixed and exponent form, the
// limits of the integer types, zero-filling, fractions of seconds, bytes
// that are not UTF-8, values longer than a first fetch reads.
TEST_F(MysqlTest, EveryColumnTypeGivesTheTextTheClientPrints)
{
    struct column_t {
        std::string definition;
        std::vector<std::string> values;  // SQL literals
    };
    const std::vector<column_t> columns{
        {"DOUBLE", {"1.5", "0.1e0 + 0.2e0", "1e300", "-2.2250738585072014e-308", "1.2345678901234568e20", "1e15",
                    "1e16", "0.000000000000012345678901234567", "5e-324", "-0.0001", "123456789012345.6"}},
        {"FLOAT", {"0.25", "0.1", "3.4028234e38", "1.17549435e-38", "16777217", "-1.5", "123456.79", "1e-10"}},
        {"DOUBLE(12,4)", {"1.5", "-1e6"}},
        {"FLOAT(7,2)", {"-3.14159"}},
        {"DOUBLE ZEROFILL", {"1.5", "1e300"}},
        {"FLOAT(7,2) ZEROFILL", {"3.25"}},
        {"DECIMAL(30,10)", {"1.5", "-12345678901234567890.0123456789"}},
        {"DECIMAL(65,30)", {"-99999999999999999999999999999999999.999999999999999999999999999999"}},
        {"DATE", {"'2024-02-29'", "'0000-00-00'", "'9999-12-31'"}},
        {"TIME", {"'-838:59:59'", "'00:00:00'", "'12:34:56'"}},
        {"TIME(6)", {"'01:02:03.000450'", "'-00:00:00.5'"}},
        {"DATETIME", {"'2024-02-29 23:59:59'", "'0000-00-00 00:00:00'"}},
        {"DATETIME(3)", {"'9999-12-31 23:59:59.999'"}},
        {"TIMESTAMP(6) NULL", {"'2024-06-01 12:00:00.25'"}},
        {"YEAR", {"2024", "0", "1901", "2155"}},
        {"TINYINT", {"-128", "127"}},
        {"TINYINT UNSIGNED", {"255"}},
        {"SMALLINT", {"-32768"}},
        {"MEDIUMINT UNSIGNED", {"16777215"}},
        {"INT", {"-2147483648", "0"}},
        {"INT UNSIGNED", {"4294967295"}},
        {"BIGINT", {"-9223372036854775808", "9223372036854775807"}},
        {"BIGINT UNSIGNED", {"18446744073709551615"}},
        {"INT(5) ZEROFILL", {"42"}},
        {"BIGINT ZEROFILL", {"7"}},
        {"BIT(12)", {"b'101010101010'", "b'0'"}},
        {"BIT(64)", {"b'1111111111111111111111111111111111111111111111111111111111111110'"}},
        {"BINARY(4)", {"X'00FF80'"}},
        {"VARBINARY(8)", {"X'FE0A00FF09'"}},
        {"BLOB", {"X'C328FF00'", "REPEAT(X'00FF0A80', 300)"}},
        {"CHAR(5)", {"'ab'"}},
        {"VARCHAR(20)", {"'  x  '", "''"}},
        {"TEXT", {"'\xc3\xbc" "ber\ttab\nline'", "REPEAT('\xc3\xa9', 400)"}},
        {"JSON", {"'{\"a\": [1, 2.5, \"\xc3\xbc\"]}'"}},
        {"ENUM('a','b')", {"'b'"}},
        {"SET('x','y','z')", {"'x,z'"}},
    };
    std::string create = "CREATE TABLE shop.typed (k INT PRIMARY KEY";
    size_t rows = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        create += ", c" + std::to_string(c) + " " + columns[c].definition;
        rows = std::max(rows, columns[c].values.size());
    }
    my.exec(create + ")");
    std::vector<std::string> queries;
    for (size_t r = 0; r < rows; ++r) {
        std::string insert = "INSERT INTO shop.typed VALUES (" + std::to_string(r);
        for (size_t c = 0; c < columns.size(); ++c) {
            const bool has = r < columns[c].values.size();
            insert += ", " + (has ? columns[c].values[r] : std::string("NULL"));
            if (has)
                queries.push_back("SELECT c" + std::to_string(c) + " FROM typed WHERE k = " + std::to_string(r));
        }
        my.exec(insert + ")");
    }
    for (const char* expression : {"PI() + 0e0", "PI()", "1e0 / 3", "SQRT(2)", "EXP(1)", "2.5e0 * 2", "1e0",
                                   "CAST(1.5 AS FLOAT)", "1 / 3", "CAST(-1 AS UNSIGNED)", "X'00FF'", "b'101'",
                                   "SEC_TO_TIME(3661.5)", "CAST('2024-01-01' AS DATE)", "-9223372036854775808",
                                   "(SELECT MAX(c0) FROM typed) * 1e0", "(SELECT SUM(c1) FROM typed)",
                                   "(SELECT AVG(c5) FROM typed)", "CONCAT(1.5e0)"})
        queries.push_back(std::string("SELECT ") + expression);

    std::vector<db_tag_t> tags{{lp::LOOKUP_MYSQL, "charset", alice_tcp(), "SELECT @@character_set_results", {}}};
    for (size_t i = 0; i < queries.size(); ++i)
        tags.push_back({lp::LOOKUP_MYSQL, "q" + std::to_string(i), alice_tcp(), queries[i], {}});
    start(tags, keep_open);
    // The client reads the values in the character set of the daemon's
    // connection, all in one run: after each value and its newline it prints
    // a line that no value holds.
    const std::vector<std::string> charset = lookup(lp::LOOKUP_MYSQL, "charset");
    ASSERT_EQ(charset.size(), 1u);
    const std::string separator = "\n--end of value--\n";
    std::string script;
    for (const std::string& query : queries)
        script += query + "; SELECT '--end of value--';\n";
    const child_result_t printed = run_program(
        "/usr/bin/mariadb",
        {"mariadb", "--no-defaults", "--batch", "--raw", "--skip-column-names",
         "--default-character-set=" + charset[0], "--socket=" + my.socket_path(), "--user=root", "shop",
         "--execute=" + script},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(printed.exited && printed.status == 0) << describe(printed);
    size_t begin = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        const size_t end = printed.out.find(separator, begin);
        ASSERT_NE(end, std::string::npos) << printed.out.substr(begin);
        const std::string value = printed.out.substr(begin, end - begin);
        begin = end + separator.size();
        const std::string tag = "q" + std::to_string(i);
        EXPECT_EQ(lookup(lp::LOOKUP_MYSQL, tag, "alice"), std::vector<std::string>{value});
        EXPECT_TRUE(check(lp::LOOKUP_MYSQL, tag, value, "alice"));
    }
    EXPECT_EQ(begin, printed.out.size());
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

TEST_F(MysqlTest, SpoiledConnectionStringsConnectNowhere)
{
    const std::string tail = "?{connect-timeout}={5}";
    expect_spoiled_conns_refused(
        lp::LOOKUP_MYSQL,
        {"tcp://{alice}:{" + alice_pw + "}@{127.0.0.1}:" + std::to_string(my.port()) + "/{shop}" + tail,
         "unix://{alice}:{" + alice_pw + "}@" + my.socket_path() + ":{shop}" + tail},
        "SELECT CONCAT(SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '/', DATABASE())", {"alice/shop"}, keep_open);
    EXPECT_EQ(my.connections_of("alice").size(), 2u);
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
