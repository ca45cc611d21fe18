// Connection strings and request templates of the database back-ends,
// in-process on the daemon's own parser.
#include <unistd.h>

#include <stdexcept>

#include <boost/algorithm/hex.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf_errors.h"
#include "db/lp_db_client.h"
#include "db/lp_db_connection.h"
#include "support/capture_log.h"
#include "support/daemon_db_fixture.h"
#include "support/test_files.h"

namespace {

using velbo_test::test_log;

const std::string prefix = "Datasource [t.pq]: ";

lp_db_conn_context_t context(uint32_t default_port = 5432, bool user_in_description = true,
                             const std::string& type = "pq")
{
    lp_db_conn_context_t c;
    c.log_prefix = prefix;
    c.type_text = type;
    c.default_port = default_port;
    c.user_in_description = user_in_description;
    return c;
}

std::string logged()
{
    std::string text;
    for (const auto& line : test_log().lines)
        text += line.second + "\n";
    return text;
}

// Parses expecting EC_BAD_CONFIG with this Error line; the entry stays unparsed.
void expect_bad(const std::string& conn, const std::string& message, uint32_t default_port = 5432)
{
    test_log().lines.clear();
    lp_db_connection_t entry;
    try {
        entry.parse(context(default_port), conn);
        ADD_FAILURE() << conn << " was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qv::make_error_code(qv::EC_BAD_CONFIG)) << conn;
    }
    EXPECT_FALSE(entry.parsed()) << conn;
    bool found = false;
    for (const auto& line : test_log().lines)
        found = found || (line.first == CF_LOG_ERROR && line.second == prefix + message);
    EXPECT_TRUE(found) << conn << "\n" << logged();
}

struct tcp_case_t {
    std::string conn;
    std::string host;
    uint32_t port;
    std::string user;
    std::string password;
    std::string db;
    std::string description;
};

TEST(DbConnection, TcpStringsFillTheirFields)
{
    cf_log_threshold = CF_LOG_DEBUG;
    const std::vector<tcp_case_t> cases = {
        {"tcp://", "127.0.0.1", 5432, "", "", "", "tcp://127.0.0.1:5432"},
        {"tcp://localhost", "127.0.0.1", 5432, "", "", "", "tcp://127.0.0.1:5432"},
        {"tcp://LOCALHOST", "LOCALHOST", 5432, "", "", "", "tcp://LOCALHOST:5432"},
        {"tcp://bob:s%40cr%3Aet@db.example:6000/mail%2Fdb?sslmode=disable", "db.example", 6000, "bob",
         "s@cr:et", "mail/db", "tcp://bob@db.example:6000/mail/db"},
        {"tcp://a+b:p+w@h/d+b", "h", 5432, "a b", "p w", "d b", "tcp://a b@h:5432/d b"},
        {"tcp://[::1]:7000/db", "[::1]", 7000, "", "", "db", "tcp://[::1]:7000/db"},
        {"tcp://u:pw@[fe80::1]/x", "[fe80::1]", 5432, "u", "pw", "x", "tcp://u@[fe80::1]:5432/x"},
        {"tcp://host:0", "host", 5432, "", "", "", "tcp://host:5432"},
        {"tcp://host:65535", "host", 65535, "", "", "", "tcp://host:65535"},
        {"tcp://host:000080", "host", 80, "", "", "", "tcp://host:80"},
        // Letters after the colon are read as a host from a later position.
        {"tcp://host:abc", "abc", 5432, "", "", "", "tcp://abc:5432"},
        {"tcp://:secret@h", "h", 5432, "", "secret", "", "tcp://h:5432"},
    };
    for (const tcp_case_t& c : cases) {
        lp_db_connection_t entry;
        entry.parse(context(), c.conn);
        EXPECT_EQ(entry.kind, lp_db_connection_t::KIND_TCP) << c.conn;
        EXPECT_EQ(entry.host, c.host) << c.conn;
        EXPECT_EQ(entry.port, c.port) << c.conn;
        EXPECT_EQ(entry.user, c.user) << c.conn;
        EXPECT_EQ(entry.password, c.password) << c.conn;
        EXPECT_EQ(entry.db, c.db) << c.conn;
        EXPECT_EQ(entry.description, "Datasource [pq] (" + c.description + "): ") << c.conn;
    }
}

TEST(DbConnection, ParametersAreDecodedAndChecked)
{
    lp_db_connection_t entry;
    entry.parse(context(), "tcp://h/db?sslmode=require&application%5Fname=a+b;empty=&word&k=v&k=v");
    const lp_db_connection_t::params_t expected = {
        {"sslmode", "require"}, {"application_name", "a b"}, {"empty", ""}, {"k", "v"}};
    EXPECT_EQ(entry.params, expected);

    expect_bad("tcp://h/db?k=1&k=2", "Multiple parameter \"k\" found in connection URI");
    for (const char* key : {"user", "password", "host", "hostaddr", "port"})
        expect_bad(std::string("tcp://h/db?") + key + "=x", std::string("Cannot use parameter \"") + key +
                                                                "\" in connection URI");
}

TEST(DbConnection, BadStringsFailWithTheirTexts)
{
    cf_log_threshold = CF_LOG_DEBUG;
    expect_bad("", "Mandatory \"Conn\" parameter is not specified");
    expect_bad("http://h", "Only \"file://\", \"tcp://\" and \"unix://\" schema prefixes are allowed");
    expect_bad("TCP://h", "Only \"file://\", \"tcp://\" and \"unix://\" schema prefixes are allowed");
    expect_bad("tcp://h:65536", "Port number is invalid");
    expect_bad("tcp://h:99999", "Port number is invalid");
    expect_bad("tcp://h:4294967296", "Port number is invalid");
    expect_bad("tcp://h:123456789012345678901234567890", "Port number is invalid");
    expect_bad("unix://relative/sock", "Path to UNIX socket \"relative/sock\" must be absolute");
    expect_bad("file://", "Path to database file \"\" must be absolute");
    expect_bad("file://db.sqlite", "Path to database file \"db.sqlite\" must be absolute");
    expect_bad("file:///nonexistent/velbo.db", "Cannot read file \"/nonexistent/velbo.db\": No such file or directory");
}

TEST(DbConnection, PasswordNeverReachesTheLog)
{
    cf_log_threshold = CF_LOG_DEBUG;
    // A raw "@" in the password would make its tail the host.
    test_log().lines.clear();
    expect_bad("tcp://bob:pa@ss@host:5432/db", "Host name is invalid");
    expect_bad("tcp://bob:pw@h%40st/db", "Host name is invalid");
    // With "@" and ":" in the password the match would start inside it.
    expect_bad("tcp://bob:s@c:ret@h/db", "Host name is invalid");
    expect_bad("tcp://bob:s@c:r:et@[::1]:5432/db", "Host name is invalid");
    expect_bad("unix://bob:pa@ss@/run/sock", "Path to UNIX socket is invalid");
    expect_bad("unix://bob:s@c:ret@/run/sock", "Path to UNIX socket is invalid");
    expect_bad("unix://bob:s@c:r@t@/run/sock:db", "Path to UNIX socket is invalid");
    EXPECT_EQ(logged().find("ss@"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("ret"), std::string::npos) << logged();

    test_log().lines.clear();
    lp_db_connection_t entry;
    entry.parse(context(), "tcp://bob:Sup3rS3cret@host:5432/db?opt=1");
    EXPECT_EQ(entry.password, "Sup3rS3cret");
    EXPECT_EQ(entry.description.find("Sup3rS3cret"), std::string::npos);
    EXPECT_EQ(logged().find("Sup3rS3cret"), std::string::npos) << logged();

    // Where the user is the secret, the description leaves it out.
    lp_db_connection_t redis;
    redis.parse(context(6379, false, "redis"), "tcp://authsecret@cache:6380/2");
    EXPECT_EQ(redis.user, "authsecret");
    EXPECT_EQ(redis.description, "Datasource [redis] (tcp://cache:6380/2): ");
    EXPECT_EQ(logged().find("authsecret"), std::string::npos) << logged();
}

TEST(DbConnection, UnixAndFilePathsAreResolved)
{
    cf_log_threshold = CF_LOG_DEBUG;
    velbo_test::temp_dir_t dir;
    const std::string file = dir.write("db.sqlite", "");
    ASSERT_EQ(symlink(file.c_str(), dir.file("link").c_str()), 0);

    lp_db_connection_t unix_entry;
    unix_entry.parse(context(), "unix://bob:pw@" + dir.path() + "/link:maildb?connect_timeout=2");
    EXPECT_EQ(unix_entry.kind, lp_db_connection_t::KIND_UNIX);
    EXPECT_EQ(unix_entry.path, file);
    EXPECT_EQ(unix_entry.port, 0u);
    EXPECT_EQ(unix_entry.user, "bob");
    EXPECT_EQ(unix_entry.password, "pw");
    EXPECT_EQ(unix_entry.db, "maildb");
    EXPECT_EQ(unix_entry.params.at("connect_timeout"), "2");
    EXPECT_EQ(unix_entry.description, "Datasource [pq] (unix://bob@" + file + ":maildb): ");

    lp_db_connection_t file_entry;
    file_entry.parse(context(0, true, "sqlite"), "file://" + dir.path() + "/./link");
    EXPECT_EQ(file_entry.kind, lp_db_connection_t::KIND_FILE);
    EXPECT_EQ(file_entry.path, file);
    EXPECT_EQ(file_entry.description, "Datasource [sqlite] (file://" + file + "): ");
}

TEST(DbConnection, BadPercentEscapeThrowsItsOwnException)
{
    lp_db_connection_t entry;
    EXPECT_THROW(entry.parse(context(), "tcp://u%zz@h/db"), boost::algorithm::non_hex_input);
    EXPECT_FALSE(entry.parsed());
}

// Where the decoder gives the empty text for a truncated escape, or a NUL
// byte would cut a part, the part is refused as a bad digit is.
TEST(DbConnection, TruncatedEscapesAndNulBytesAreRefused)
{
    velbo_test::temp_dir_t dir;
    const std::string sock = dir.write("sock", "");
    const std::vector<std::string> patterns = {
        "tcp://{bob}:{pw}@{db.example}:6000/{maildb}?{sslmode}={require}&{k}={v}",
        "tcp://{db.example}:{6000}",
        "tcp://{bob}:{pw}@[::1]:6000/{maildb}?{sslmode}={require}",
        "unix://{bob}:{pw}@" + sock + ":{maildb}?{sslmode}={require}",
    };
    for (const std::string& pattern : patterns) {
        lp_db_connection_t clean;
        clean.parse(context(), clean_conn(pattern));
        EXPECT_TRUE(clean.parsed()) << pattern;
        for (const spoiled_conn_t& spoiled : spoiled_conns(pattern)) {
            lp_db_connection_t entry;
            if (spoiled.truncated)
                EXPECT_THROW(entry.parse(context(), spoiled.conn), boost::algorithm::not_enough_input) << spoiled.conn;
            else
                EXPECT_THROW(entry.parse(context(), spoiled.conn), std::invalid_argument) << spoiled.conn;
            EXPECT_FALSE(entry.parsed()) << spoiled.conn;
        }
    }

    // NUL bytes as they stand, also in a path, which is never decoded.
    for (const std::string& conn : {std::string("tcp://bo\0b@h/db", 15), std::string("tcp://h/d\0b", 11),
                                    std::string("tcp://h/db?k=v\0", 15), "unix://" + sock + std::string("\0x", 2),
                                    "file://" + sock + std::string("\0x", 2)}) {
        lp_db_connection_t entry;
        EXPECT_THROW(entry.parse(context(), conn), std::invalid_argument) << conn;
        EXPECT_FALSE(entry.parsed());
    }
    // So a "%" in a path is the file's own name.
    const std::string odd = dir.write("a%4", "");
    const std::string nul_escape = dir.write("a%00x", "");
    for (const std::string& path : {odd, nul_escape}) {
        lp_db_connection_t entry;
        entry.parse(context(0, true, "sqlite"), "file://" + path);
        EXPECT_EQ(entry.path, path);
    }
}

// Writes "#" where a placeholder goes, to see where emit was called.
void mark(void*, std::string& text, const std::string&)
{
    text.back() = '#';
}

TEST(DbTemplate, PlaceholdersAndDollars)
{
    struct case_t {
        std::string request;
        std::string text;
        std::vector<std::string> params;
    };
    const std::vector<case_t> cases = {
        {"SELECT v FROM t WHERE u = $u AND d = $D", "SELECT v FROM t WHERE u = # AND d = #", {"alice", "ex.org"}},
        {"$d$U$u", "###", {"ex.org", "alice", "alice"}},
        {"price $$u", "price $u", {}},
        {"a $$ b", "a $ b", {}},
        {"$$$u", "$#", {"alice"}},
        {"cost $x and $", "cost $x and $", {}},
        {"  \t$u \n", "#", {"alice"}},
        {"   ", "", {}},
        {"", "", {}},
    };
    for (const case_t& c : cases) {
        std::vector<std::string> params;
        std::string text;
        lp_expand_template(c.request, "alice", "ex.org", &mark, nullptr, params, text, prefix);
        EXPECT_EQ(text, c.text) << c.request;
        EXPECT_EQ(params, c.params) << c.request;
    }
}

TEST(DbTemplate, DebugLinesEscapeTheValues)
{
    cf_log_threshold = CF_LOG_DEBUG;
    test_log().lines.clear();
    std::vector<std::string> params;
    std::string text;
    lp_expand_template("$u", std::string("eve\nError: forged\x01"), "", &mark, nullptr, params, text, prefix);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], "eve\nError: forged\x01");
    EXPECT_EQ(logged(), prefix + "$u placeholder found, user = \"eve\\nError: forged\\x01\"\n");
}

} // namespace
