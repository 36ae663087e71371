// The row reads refill a row object that nobody else holds instead of building a new one for
// every row: what the row shows must be exactly what a fresh row object would show.

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "read_fixture.h"
#include "vorda/result.h"
#include "vorda/sqlitedb.h"

namespace {

using vorda_test::StmtPtr;
using zo::vorda::VordaSQLiteResult;

typedef boost::shared_ptr<VordaSQLiteResult> RowPtr;

class RowRefillTest : public vorda_test::ReadTest {};

// "name=text;" per entry of columnsByName, then "|" and "text;" per cell of columns.
std::string shown(const VordaSQLiteResult& row) {
    std::string text;
    for (const auto& entry : row.columnsByName) {
        text += entry.first + "=" + entry.second.text + ";";
    }
    text += "|";
    for (const auto& cell : row.columns) {
        text += cell.text + ";";
    }
    return text;
}

TEST_F(RowRefillTest, ARowOfAnotherShapeLeavesNothingOfTheLastOne) {
    struct Read {
        const char* sql;
        const char* shown;
    };
    const Read reads[] = {
        {"SELECT 1 AS a, 'x' AS b", "a=1;b=x;|1;x;"},
        {"SELECT 2 AS a, 'y' AS b", "a=2;b=y;|2;y;"},  // same names: refilled
        {"SELECT 3 AS a, 4 AS c", "a=3;c=4;|3;4;"},    // a name replaced
        {"SELECT 5 AS a, 6 AS a", "a=6;|5;6;"},        // a name repeated
        {"SELECT 7 AS b, 8 AS a", "a=8;b=7;|7;8;"},    // names in another order
        {"SELECT 9 AS a, NULL AS b", "a=9;b=;|9;;"},   // a NULL after a text
        {"SELECT 10 AS a", "a=10;|10;"},               // fewer columns
        {"SELECT -11 AS a, 2.5 AS b, 'z' AS c", "a=-11;b=2.5;c=z;|-11;2.5;z;"},
        {"SELECT 'p' AS a, 'q' AS a, 'r' AS b", "a=q;b=r;|p;q;r;"},
        {"SELECT 'p' AS c, 'q' AS b, 'r' AS a", "a=r;b=q;c=p;|p;q;r;"},
    };
    openFile();
    RowPtr row;
    for (const Read& read : reads) {
        SCOPED_TRACE(read.sql);
        ASSERT_EQ(0, db_->queryStatement(row, prepare(read.sql), true));
        ASSERT_TRUE(row);
        EXPECT_EQ(read.shown, shown(*row));
    }
}

TEST_F(RowRefillTest, ARowTheCallerKeptIsNeverRefilled) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t");
    RowPtr row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
    const RowPtr kept = row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
    EXPECT_NE(kept.get(), row.get());
    EXPECT_EQ("v=1;|1;", shown(*kept));
    EXPECT_EQ("v=2;|2;", shown(*row));
    ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
    EXPECT_EQ("v=3;|3;", shown(*row));
    EXPECT_EQ(0, db_->queryStatement(row, stmt, false));
    EXPECT_FALSE(row);
}

// The names of the last refilled row are kept for its statement; a statement prepared after
// that one was finalised may take its address and must still be read with its own names.
TEST_F(RowRefillTest, AStatementInTheAddressOfAFinalisedOneShowsItsOwnNames) {
    openFile();
    RowPtr row;
    StmtPtr first = prepare("SELECT 1 AS alpha, 2 AS beta");
    ASSERT_EQ(0, db_->queryStatement(row, first, true));
    ASSERT_EQ(0, db_->queryStatement(row, first, true));  // refilled: its names are kept
    first.reset();  // finalised; the engine commonly gives its memory to the next statement
    StmtPtr second = prepare("SELECT 3 AS x, 4 AS y");
    ASSERT_EQ(0, db_->queryStatement(row, second, true));
    EXPECT_EQ("x=3;y=4;|3;4;", shown(*row));
}

// The engine prepares a statement again by itself when another connection changed the schema;
// the column names it then reports are the row's new names.
TEST_F(RowRefillTest, ColumnsRenamedByAnotherConnectionAreShownUnderTheirNewNames) {
    populate("CREATE TABLE t(a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2);");
    openFile();
    StmtPtr stmt = prepare("SELECT * FROM t");
    RowPtr row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, true));
    ASSERT_EQ(0, db_->queryStatement(row, stmt, true));  // refilled: its names are kept
    EXPECT_EQ("a=1;b=2;|1;2;", shown(*row));
    ASSERT_EQ(SQLITE_OK, vorda_test::rawExec(file_, "ALTER TABLE t RENAME COLUMN b TO c"));
    ASSERT_EQ(0, db_->queryStatement(row, stmt, true));
    EXPECT_EQ("a=1;c=2;|1;2;", shown(*row));
}

}  // namespace
