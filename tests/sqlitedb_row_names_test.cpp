// The two row reads of the engine wrapper, a new row object per row (queryStatement) and the
// caller's cells with the statement's column names (queryStatementCells, which reuses the
// cells' buffers and keeps the names with the statement): what a row shows must be exactly the
// row just read, under the names its statement has at that moment.

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "read_fixture.h"
#include "vorda/result.h"
#include "vorda/sqlitedb.h"
#include "vorda/vorda_stmt_impl.h"

namespace {

using vorda_test::StmtPtr;
using zo::vorda::ColumnNames;
using zo::vorda::RowCells;
using zo::vorda::VordaResult;
using zo::vorda::VordaSQLiteResult;

typedef boost::shared_ptr<VordaSQLiteResult> RowPtr;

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

// The same for cells and their names: a name given to two columns shows the later one, an
// integer cell its value (its text is left empty).
std::string shown(const RowCells& cells, const ColumnNames& names) {
    VordaSQLiteResult row;
    for (const VordaResult& cell : cells) {
        VordaResult shownCell = cell;
        if (cell.type == zo::vorda::RESULT_INTEGER) {
            shownCell.text = cell.text.empty() ? std::to_string(cell.value)
                                               : "<integer with text " + cell.text + ">";
        }
        row.columns.push_back(shownCell);
    }
    for (size_t i = 0; i < cells.size() && i < names.names.size(); ++i) {
        row.columnsByName[names.names[i]] = row.columns[i];
    }
    return cells.size() == names.names.size() ? shown(row) : "<names do not fit the cells>";
}

enum ReadKind { ROW_OBJECTS, CELLS };

class RowNamesTest : public vorda_test::ReadTest, public ::testing::WithParamInterface<ReadKind> {
  protected:
    // The next row of stmt as shown() shows it, "<none>" without one, reset afterwards when
    // reset is true. The cells form keeps its cells and names from read to read, as a reader
    // does.
    std::string read(const StmtPtr& stmt, bool reset) {
        std::string text = "<none>";
        if (GetParam() == ROW_OBJECTS) {
            EXPECT_EQ(0, db_->queryStatement(row_, stmt, reset));
            if (row_) {
                text = shown(*row_);
            }
        } else {
            const int rc = db_->queryStatementCells(stmt, cells_, names_);
            EXPECT_LE(0, rc);
            if (rc > 0) {
                text = names_ ? shown(cells_, *names_) : "<no names>";
            }
            if (reset) {
                EXPECT_EQ(0, db_->resetStatement(stmt));
            }
        }
        return text;
    }

    RowPtr row_;
    RowCells cells_;
    boost::shared_ptr<const ColumnNames> names_;
};

TEST_P(RowNamesTest, ARowOfAnotherShapeLeavesNothingOfTheLastOne) {
    struct Read {
        const char* sql;
        const char* shown;
    };
    const Read reads[] = {
        {"SELECT 1 AS a, 'x' AS b", "a=1;b=x;|1;x;"},
        {"SELECT 2 AS a, 'y' AS b", "a=2;b=y;|2;y;"},  // the same names
        {"SELECT 0 AS a, NULL AS b", "a=0;b=;|0;;"},   // a NULL where a text was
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
    for (const Read& read : reads) {
        SCOPED_TRACE(read.sql);
        EXPECT_EQ(read.shown, this->read(prepare(read.sql), true));
    }
}

class RowObjectTest : public vorda_test::ReadTest {};

TEST_F(RowObjectTest, ARowTheCallerKeptIsNeverRefilled) {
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

// A statement prepared after another one was finalised may get the engine memory, and so the
// address, of the finalised one: it is still read with its own names.
TEST_P(RowNamesTest, AStatementInTheAddressOfAFinalisedOneShowsItsOwnNames) {
    openFile();
    StmtPtr first = prepare("SELECT 1 AS alpha, 2 AS beta");
    EXPECT_EQ("alpha=1;beta=2;|1;2;", read(first, true));
    EXPECT_EQ("alpha=1;beta=2;|1;2;", read(first, true));
    first.reset();  // finalised; the engine commonly gives its memory to the next statement
    StmtPtr second = prepare("SELECT 3 AS x, 4 AS y");
    EXPECT_EQ("x=3;y=4;|3;4;", read(second, true));
}

// The engine prepares a statement again by itself when another connection changed the schema;
// the column names it then reports are the row's new names.
TEST_P(RowNamesTest, ColumnsRenamedByAnotherConnectionAreShownUnderTheirNewNames) {
    populate("CREATE TABLE t(a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2);");
    openFile();
    StmtPtr stmt = prepare("SELECT * FROM t");
    EXPECT_EQ("a=1;b=2;|1;2;", read(stmt, true));
    EXPECT_EQ("a=1;b=2;|1;2;", read(stmt, true));
    ASSERT_EQ(SQLITE_OK, vorda_test::rawExec(file_, "ALTER TABLE t RENAME COLUMN b TO c"));
    EXPECT_EQ("a=1;c=2;|1;2;", read(stmt, true));
}

// A close finalises the statement, and the read after the reopen prepares it again from its
// text: the columns renamed meanwhile show under their new names, though the engine has not
// prepared the new statement again by itself.
TEST_P(RowNamesTest, ColumnsRenamedWhileTheFileWasClosedAreShownUnderTheirNewNames) {
    populate("CREATE TABLE t(a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2);");
    openFile();
    StmtPtr stmt = prepare("SELECT * FROM t");
    EXPECT_EQ("a=1;b=2;|1;2;", read(stmt, true));
    ASSERT_EQ(0, db_->closedb());
    ASSERT_EQ(SQLITE_OK, vorda_test::rawExec(file_, "ALTER TABLE t RENAME COLUMN b TO c"));
    openFile();
    EXPECT_EQ("a=1;c=2;|1;2;", read(stmt, true));
}

INSTANTIATE_TEST_SUITE_P(BothReads, RowNamesTest, ::testing::Values(ROW_OBJECTS, CELLS),
                         [](const ::testing::TestParamInfo<ReadKind>& info) {
                             return info.param == ROW_OBJECTS ? "RowObjects" : "Cells";
                         });

}  // namespace
