#include "vorda/schema.h"

#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

using zo::vorda::Schema;

// Plain names stand as they are: callers compare, store and log this text byte for byte.
TEST(SchemaTest, RendersDropsCreatesAndVersionInNameOrder) {
    Schema schema(3);
    schema.setTable("b", "CREATE TABLE b(y INTEGER)");
    schema.setTable("a", "CREATE TABLE a(x TEXT)");
    schema.setIndex("ix", "CREATE INDEX ix ON a(x)");

    EXPECT_EQ(schema.toString(),
              "DROP INDEX IF EXISTS ix;DROP TABLE IF EXISTS a;DROP TABLE IF EXISTS b;"
              "CREATE TABLE a(x TEXT);CREATE TABLE b(y INTEGER);CREATE INDEX ix ON a(x);"
              "PRAGMA user_version=3;");
    EXPECT_EQ(schema.getSchemaVersion(), 3);
}

TEST(SchemaTest, EmptySchemaRendersOnlyTheSignedVersion) {
    // INT_MIN catches a printer that negates first: its magnitude does not fit in an int.
    const struct {
        int version;
        const char* script;
    } cases[] = {
        {0, "PRAGMA user_version=0;"},
        {-1, "PRAGMA user_version=-1;"},
        {-1234, "PRAGMA user_version=-1234;"},
        {INT_MIN, "PRAGMA user_version=-2147483648;"},
        {INT_MAX, "PRAGMA user_version=2147483647;"},
    };
    for (const auto& c : cases) {
        Schema schema(c.version);
        EXPECT_EQ(schema.toString(), c.script) << c.version;
        EXPECT_EQ(schema.getSchemaVersion(), c.version);
        EXPECT_TRUE(schema.getTables().empty());
        EXPECT_TRUE(schema.getIndices().empty());
    }
}

TEST(SchemaTest, ReplacingADefinitionKeepsOneEntryInItsPlace) {
    Schema schema(1);
    schema.setTable("a", "CREATE TABLE a(x)");
    schema.setTable("m", "CREATE TABLE m(first)");
    schema.setTable("z", "CREATE TABLE z(x)");
    EXPECT_EQ(schema.setTable("m", "CREATE TABLE m(second)"), 0);
    EXPECT_EQ(schema.setIndex("i", "CREATE INDEX i ON a(x)"), 0);
    EXPECT_EQ(schema.setIndex("i", "CREATE INDEX i ON z(x)"), 0);

    EXPECT_EQ(schema.getTables(), (std::list<std::string>{"a", "m", "z"}));
    EXPECT_EQ(schema.getTableDefinition("m"), "CREATE TABLE m(second)");
    EXPECT_EQ(schema.getIndices(), (std::list<std::string>{"i"}));
    EXPECT_EQ(schema.toString(),
              "DROP INDEX IF EXISTS i;DROP TABLE IF EXISTS a;DROP TABLE IF EXISTS m;"
              "DROP TABLE IF EXISTS z;CREATE TABLE a(x);CREATE TABLE m(second);"
              "CREATE TABLE z(x);CREATE INDEX i ON z(x);PRAGMA user_version=1;");
}

TEST(SchemaTest, NamesSortByUnsignedBytesWithPrefixFirst) {
    // Added in an order that is neither sorted nor reverse sorted.
    const char* added[] = {"b", "ab", "\xc3\xa4t", "B", "a", "_x", "Ab"};
    const std::list<std::string> sorted = {"Ab", "B", "_x", "a", "ab", "b", "\xc3\xa4t"};

    Schema schema(0);
    for (const char* name : added) {
        schema.setTable(name, std::string("CREATE TABLE ") + name + "(x)");
        schema.setIndex(name, std::string("CREATE INDEX ") + name + " ON t(x)");
    }
    EXPECT_EQ(schema.getTables(), sorted);
    EXPECT_EQ(schema.getIndices(), sorted);

    const std::string script = schema.toString();
    size_t last = 0;
    for (const std::string& name : sorted) {
        const std::string shown = name == "\xc3\xa4t" ? "\"" + name + "\"" : name;
        const size_t at = script.find("DROP TABLE IF EXISTS " + shown + ";");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(SchemaTest, UnknownNamesGiveEmptyDefinitionsAndAddNothing) {
    Schema schema(2);
    schema.setTable("t", "CREATE TABLE t(x)");
    // Taken before the lookups: a getter that inserted an empty entry for an unknown name would
    // add a drop and a create to the later script.
    const std::string before = schema.toString();

    EXPECT_EQ(schema.getTableDefinition("missing"), "");
    EXPECT_EQ(schema.getIndexDefinition("missing"), "");
    EXPECT_EQ(schema.getIndexDefinition("t"), "");  // a table name is no index name
    EXPECT_EQ(schema.getTableDefinition("T"), "");  // names are case-sensitive

    EXPECT_EQ(schema.getTables(), (std::list<std::string>{"t"}));
    EXPECT_TRUE(schema.getIndices().empty());
    EXPECT_EQ(schema.toString(), before);
}

TEST(SchemaTest, TableAndIndexOfOneNameAppearInTheirOwnSteps) {
    Schema schema(5);
    schema.setTable("same", "CREATE TABLE same(x)");
    schema.setIndex("same", "CREATE INDEX same ON same(x)");

    EXPECT_EQ(schema.toString(),
              "DROP INDEX IF EXISTS same;DROP TABLE IF EXISTS same;CREATE TABLE same(x);"
              "CREATE INDEX same ON same(x);PRAGMA user_version=5;");
}

TEST(SchemaTest, DropsQuoteNamesThatAreNoPlainIdentifier) {
    Schema schema(1);
    schema.setTable("group", "CREATE TABLE \"group\"(x)");
    schema.setTable("with \"quote\"", "CREATE TABLE [with \"quote\"](x)");
    schema.setIndex("my index", "CREATE INDEX \"my index\" ON \"group\"(x)");

    EXPECT_EQ(schema.toString(),
              "DROP INDEX IF EXISTS \"my index\";DROP TABLE IF EXISTS \"group\";"
              "DROP TABLE IF EXISTS \"with \"\"quote\"\"\";CREATE TABLE \"group\"(x);"
              "CREATE TABLE [with \"quote\"](x);CREATE INDEX \"my index\" ON \"group\"(x);"
              "PRAGMA user_version=1;");
}

// A name stands as it is only when the engine reads it as that very name: letters, digits and
// underscores, not starting with a digit, and no keyword; every other name is quoted.
TEST(SchemaTest, DropsShowAPlainNameAsItIsAndQuoteEveryOther) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"channel", "channel"},
        {"Channel_2", "Channel_2"},
        {"_x", "_x"},
        {"t1", "t1"},
        {"rowid", "rowid"},  // a name the engine gives a meaning, but no keyword
        {"1t", "\"1t\""},    // starts with a digit
        {"group", "\"group\""},
        {"GROUP", "\"GROUP\""},  // keywords in any case
        {"Order", "\"Order\""},
        {"abort", "\"abort\""},  // a keyword the engine also takes as a name
        {"a-b", "\"a-b\""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\"\"b\""},
        {"[t]", "\"[t]\""},
        {"\xc3\xa4t", "\"\xc3\xa4t\""},  // a letter beyond ASCII
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        Schema schema(1);
        schema.setTable(c.name, "CREATE TABLE t(x)");
        schema.setIndex(c.name, "CREATE INDEX i ON t(x)");
        EXPECT_EQ(schema.toString(), std::string("DROP INDEX IF EXISTS ") + c.shown +
                                         ";DROP TABLE IF EXISTS " + c.shown +
                                         ";CREATE TABLE t(x);CREATE INDEX i ON t(x);"
                                         "PRAGMA user_version=1;")
            << c.name;
    }
}

TEST(SchemaTest, DefinitionsAreStoredVerbatim) {
    Schema schema(1);
    schema.setTable("t", "CREATE TABLE t(x);");  // already closed: the script gets ";;"
    EXPECT_EQ(schema.getTableDefinition("t"), "CREATE TABLE t(x);");
    EXPECT_EQ(schema.toString(),
              "DROP TABLE IF EXISTS t;CREATE TABLE t(x);;PRAGMA user_version=1;");
}

TEST(SchemaTest, ReadersNeverSeeAHalfMadeEntry) {
    Schema schema(1);
    std::thread writer([&schema] {
        for (int i = 0; i < 500; ++i) {
            const std::string name = "t" + std::to_string(i);
            schema.setTable(name, "CREATE TABLE " + name + "(x)");
        }
    });
    size_t seen = 0;
    for (int i = 0; i < 500; ++i) {
        const std::list<std::string> tables = schema.getTables();
        // The writer only adds tables, so a later list can never be shorter.
        EXPECT_GE(tables.size(), seen);
        seen = tables.size();
        for (const std::string& name : tables) {
            EXPECT_EQ(schema.getTableDefinition(name), "CREATE TABLE " + name + "(x)");
        }
        // The result is dropped: the call is there to overlap rendering with the writes.
        schema.toString();
    }
    // The loop above uses only EXPECT checks. A failing ASSERT would return before this join, and
    // destroying a joinable std::thread ends the process.
    writer.join();
    EXPECT_EQ(schema.getTables().size(), 500u);
}

}  // namespace
