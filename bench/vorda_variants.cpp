// The workloads through libvorda's public interfaces: a database object from the factory,
// opened as a non-master client whose schema check passes, a connection, commands and readers,
// made once before the pass, or as the library's callers make them: a reader per lookup, a
// command per query, a command and a reader per scan. The REAL column is bound and read as
// text, the only form the interfaces offer.

#include <sqlite3.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstring>
#include <mutex>
#include <string>

#include "harness.h"
#include "vorda/factory.h"
#include "vorda/schema.h"
#include "vorda/types.h"

using zo::vorda::Command;
using zo::vorda::Connection;
using zo::vorda::DBIntf;
using zo::vorda::Reader;
using zo::vorda::Schema;

namespace vordabench {

namespace {

boost::shared_ptr<Schema> _itemSchema() {
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(kSchemaVersion);
    schema->setTable("item", kCreateItemTable);
    return schema;
}

// A database object opened on path with the settings every system uses.
boost::shared_ptr<DBIntf> _open(const std::string& path, boost::shared_ptr<Schema> schema) {
    boost::shared_ptr<DBIntf> db = zo::vorda::Factory().createDB();
    db->setSchema(schema);
    db->setSyncMode(zo::vorda::SYNC_FULL);  // remembered, applied by opendb
    db->setJournalMode(zo::vorda::JOURNAL_DELETE);
    if (db->opendb(path, false) != 0 || !db->hasdb()) {
        fail("vorda: cannot open " + path + ", state " + std::to_string(db->getState()));
    }
    return db;
}

// The path of a fresh, empty item file.
std::string _freshItemFile(const std::string& path) {
    createItemFile(path);
    return path;
}

// Binds every cell of item to a command of kInsertItem, the REAL as its text.
void _bindItem(Command& insert, const Item& item) {
    insert.bind(1, item.id);
    insert.bind(2, item.name);
    insert.bind(3, item.value);
    insert.bind(4, item.ratio);
    insert.bind(5, item.payload.data(), static_cast<int>(item.payload.size()));
    if (item.hasNote) {
        insert.bind(6, item.note);
    } else {
        insert.bindNull(6);
    }
}

// The database object, one connection and, unless sql is null, one command with sql
// prepared.
class Session {
  public:
    Session(const std::string& path, const char* sql) : db_(_open(path, _itemSchema())) {
        connection_ = db_->createConnection();
        if (sql == nullptr) {
            return;
        }
        command_ = connection_->createCommand();
        if (command_->prepareStatement(sql) != 0) {
            fail(std::string("vorda: prepare failed: ") + sql);
        }
    }
    ~Session() {
        command_.reset();
        connection_.reset();
        db_->closedb();
    }

  protected:
    boost::shared_ptr<DBIntf> db_;
    boost::shared_ptr<Connection> connection_;
    boost::shared_ptr<Command> command_;
};

class InsertPass : public Pass, private Session {
  public:
    explicit InsertPass(const Context& context)
        : Session(_freshItemFile(context.directory + "/insert-vorda.db"), kInsertItem),
          data_(*context.data),
          path_(context.directory + "/insert-vorda.db") {}
    ~InsertPass() override { removeDatabaseFile(path_); }
    Tally run() override {
        connection_->startTransaction();
        Command& insert = *command_;
        for (const Item& item : data_.items) {
            _bindItem(insert, item);
            insert.executeNonQuery();
            insert.resetStatement();
        }
        connection_->commitTransaction();
        return Tally();
    }
    Tally outcome(const Tally&) override { return tallyItemFile(path_, data_); }

  private:
    const DataSet& data_;
    const std::string path_;
};

// How a pass tallies what it read.

// Every text cell counts its length: the workloads measured from the start.
struct Lengths {
    explicit Lengths(const DataSet&) {}

    // A row read with readRow, its cells by index.
    void byIndex(Reader& reader, Tally& tally) const {
        const long long id = reader.getInt64(0);
        long long bytes = static_cast<long long>(reader.getString(1).size());
        const long long value = reader.getInt64(2);
        bytes += static_cast<long long>(reader.getString(3).size());
        bytes += static_cast<long long>(reader.getString(4).size());
        const bool noteIsNull = reader.isNull(5);
        if (!noteIsNull) {
            bytes += static_cast<long long>(reader.getString(5).size());
        }
        tally.addRow(id, value, bytes, noteIsNull);
    }
    // The same by column name.
    void byName(Reader& reader, Tally& tally) const {
        const long long id = reader.getInt64("id");
        long long bytes = static_cast<long long>(reader.getString("name").size());
        const long long value = reader.getInt64("value");
        bytes += static_cast<long long>(reader.getString("ratio").size());
        bytes += static_cast<long long>(reader.getString("payload").size());
        const bool noteIsNull = reader.isNull("note");
        if (!noteIsNull) {
            bytes += static_cast<long long>(reader.getString("note").size());
        }
        tally.addRow(id, value, bytes, noteIsNull);
    }
    // A row delivered by readRowByFixedColumnPointers: integers in values, the blob's length in
    // values, texts zero-terminated; a NULL note is the library's empty string (no note is
    // empty).
    void pointers(const std::vector<const char*>& pointers,
                  const std::vector<unsigned long long>& values, Tally& tally) const {
        long long bytes =
            static_cast<long long>(std::strlen(pointers[1]) + std::strlen(pointers[3]) + values[4]);
        const bool noteIsNull = pointers[5][0] == '\0';
        bytes += static_cast<long long>(std::strlen(pointers[5]));
        tally.addRow(static_cast<long long>(values[0]), static_cast<long long>(values[2]), bytes,
                     noteIsNull);
    }
    // A row copied by readAll: texts and integers per column.
    void copied(const std::vector<std::string>& texts,
                const std::vector<unsigned long long>& numbers, Tally& tally) const {
        const long long bytes = static_cast<long long>(texts[1].size() + texts[3].size() +
                                                       texts[4].size() + texts[5].size());
        tally.addRow(static_cast<long long>(numbers[0]), static_cast<long long>(numbers[2]), bytes,
                     texts[5].empty());
    }
};

// The same, but the REAL's text counts only when it is exactly the text written for the row:
// the workloads in the callers' own patterns, which check what they read back.
struct Checked {
    explicit Checked(const DataSet& data) : data(data) {}

    void byIndex(Reader& reader, Tally& tally) const {
        const long long id = reader.getInt64(0);
        long long bytes = static_cast<long long>(reader.getString(1).size());
        const long long value = reader.getInt64(2);
        const std::string ratio = reader.getString(3);
        bytes += data.ratioBytes(id, ratio.data(), ratio.size());
        bytes += static_cast<long long>(reader.getString(4).size());
        const bool noteIsNull = reader.isNull(5);
        if (!noteIsNull) {
            bytes += static_cast<long long>(reader.getString(5).size());
        }
        tally.addRow(id, value, bytes, noteIsNull);
    }
    void byName(Reader& reader, Tally& tally) const {
        const long long id = reader.getInt64("id");
        long long bytes = static_cast<long long>(reader.getString("name").size());
        const long long value = reader.getInt64("value");
        const std::string ratio = reader.getString("ratio");
        bytes += data.ratioBytes(id, ratio.data(), ratio.size());
        bytes += static_cast<long long>(reader.getString("payload").size());
        const bool noteIsNull = reader.isNull("note");
        if (!noteIsNull) {
            bytes += static_cast<long long>(reader.getString("note").size());
        }
        tally.addRow(id, value, bytes, noteIsNull);
    }
    void pointers(const std::vector<const char*>& pointers,
                  const std::vector<unsigned long long>& values, Tally& tally) const {
        const long long id = static_cast<long long>(values[0]);
        long long bytes = static_cast<long long>(std::strlen(pointers[1]) + values[4]);
        bytes += data.ratioBytes(id, pointers[3], std::strlen(pointers[3]));
        const bool noteIsNull = pointers[5][0] == '\0';
        bytes += static_cast<long long>(std::strlen(pointers[5]));
        tally.addRow(id, static_cast<long long>(values[2]), bytes, noteIsNull);
    }
    void copied(const std::vector<std::string>& texts,
                const std::vector<unsigned long long>& numbers, Tally& tally) const {
        const long long id = static_cast<long long>(numbers[0]);
        const long long bytes =
            static_cast<long long>(texts[1].size() + texts[4].size() + texts[5].size()) +
            data.ratioBytes(id, texts[3].data(), texts[3].size());
        tally.addRow(id, static_cast<long long>(numbers[2]), bytes, texts[5].empty());
    }

    const DataSet& data;
};

// Looks up every step-th id of ids from the first-th on through query and its reader, its
// lengths tallied.
Tally _lookUp(Command& query, Reader& reader, const DataSet& data, size_t first, size_t step) {
    Tally tally;
    const Lengths lengths(data);
    for (size_t i = first; i < data.ids.size(); i += step) {
        query.bind(1, data.ids[i]);
        if (reader.readRow()) {
            lengths.byIndex(reader, tally);
        }
        query.resetStatement();
    }
    return tally;
}

// Lookups by id on one prepared command, through one reader made beforehand.
class PointRowsPass : public Pass, private Session {
  public:
    explicit PointRowsPass(const Context& context)
        : Session(context.readFile, kSelectItemById), data_(*context.data) {
        reader_ = command_->executeReader();
    }
    Tally run() override { return _lookUp(*command_, *reader_, data_, 0, 1); }

  private:
    const DataSet& data_;
    boost::shared_ptr<Reader> reader_;
};

class PointPointersPass : public Pass, private Session {
  public:
    explicit PointPointersPass(const Context& context)
        : Session(context.readFile, kSelectItemById),
          data_(*context.data),
          pointers_(6),
          values_(6) {
        reader_ = command_->executeReader();
    }
    Tally run() override {
        Tally tally;
        const Lengths lengths(data_);
        Command& query = *command_;
        Reader& reader = *reader_;
        int count = 0;
        for (long long id : data_.ids) {
            query.bind(1, id);
            if (reader.readRowByFixedColumnPointers(count, pointers_, values_) && count == 6) {
                lengths.pointers(pointers_, values_, tally);
            }
            query.resetStatement();
        }
        return tally;
    }

  private:
    const DataSet& data_;
    boost::shared_ptr<Reader> reader_;
    std::vector<const char*> pointers_;
    std::vector<unsigned long long> values_;
};

// Lookups by id on one prepared command, each through a reader of its own: bind, executeReader,
// readRow, the getters, resetStatement.
class PointFreshReaderPass : public Pass, private Session {
  public:
    explicit PointFreshReaderPass(const Context& context)
        : Session(context.readFile, kSelectItemById), data_(*context.data) {}
    Tally run() override {
        Tally tally;
        const Checked checked(data_);
        Command& query = *command_;
        for (long long id : data_.ids) {
            query.bind(1, id);
            boost::shared_ptr<Reader> reader = query.executeReader();
            if (reader && reader->readRow()) {
                checked.byIndex(*reader, tally);
            }
            query.resetStatement();
        }
        return tally;
    }

  private:
    const DataSet& data_;
};

// Lookups by id, each through a command and a reader of its own, as the README's query: a new
// command, executeReader with the SQL text, the id bound (or, idInText, written into the text),
// readRow and the getters; the command and the reader are released after every lookup.
template <bool idInText>
class FreshCommandPass : public Pass, private Session {
  public:
    explicit FreshCommandPass(const Context& context)
        : Session(context.readFile, nullptr), data_(*context.data) {}
    Tally run() override {
        Tally tally;
        const Checked checked(data_);
        Connection& connection = *connection_;
        for (long long id : data_.ids) {
            boost::shared_ptr<Command> query = connection.createCommand();
            boost::shared_ptr<Reader> reader;
            if (idInText) {
                reader = query->executeReader(kSelectItemByIdPrefix + std::to_string(id) + ";");
            } else {
                reader = query->executeReader(kSelectItemById);
                query->bind(1, id);
            }
            if (reader && reader->readRow()) {
                checked.byIndex(*reader, tally);
            }
        }
        return tally;
    }

  private:
    const DataSet& data_;
};

enum ScanKind { BY_INDEX, BY_NAME, POINTERS, READ_ALL };

// Reads every remaining row of reader the kind's way and tallies it with tallies. The pointer
// read delivers into pointers and values, sized for the item table's six columns.
template <ScanKind kind, typename Tallies>
Tally _scan(Reader& reader, const Tallies& tallies, int expectedRows,
            std::vector<const char*>& pointers, std::vector<unsigned long long>& values) {
    Tally tally;
    switch (kind) {
        case BY_INDEX:
            while (reader.readRow()) {
                tallies.byIndex(reader, tally);
            }
            break;
        case BY_NAME:
            while (reader.readRow()) {
                tallies.byName(reader, tally);
            }
            break;
        case POINTERS: {
            int count = 0;
            while (reader.readRowByFixedColumnPointers(count, pointers, values)) {
                tallies.pointers(pointers, values, tally);
            }
            break;
        }
        case READ_ALL: {
            std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >
                rows;
            reader.readAll(expectedRows, rows);
            for (const auto& row : rows) {
                tallies.copied(row.first, row.second, tally);
            }
            break;
        }
    }
    return tally;
}

// Every row through one prepared command and one reader made beforehand.
template <ScanKind kind>
class ScanPass : public Pass, private Session {
  public:
    explicit ScanPass(const Context& context)
        : Session(context.readFile, kSelectAllItems),
          data_(*context.data),
          pointers_(6),
          values_(6) {
        reader_ = command_->executeReader();
    }
    Tally run() override {
        return _scan<kind>(*reader_, Lengths(data_), static_cast<int>(data_.items.size()),
                           pointers_, values_);
    }

  private:
    const DataSet& data_;
    boost::shared_ptr<Reader> reader_;
    std::vector<const char*> pointers_;
    std::vector<unsigned long long> values_;
};

// Every row through a command and a reader made for the pass, as the README's query:
// createCommand, executeReader with the SQL text, the rows; both released after the pass.
template <ScanKind kind>
class ScanFreshPass : public Pass, private Session {
  public:
    explicit ScanFreshPass(const Context& context)
        : Session(context.readFile, nullptr), data_(*context.data), pointers_(6), values_(6) {}
    Tally run() override {
        boost::shared_ptr<Command> query = connection_->createCommand();
        boost::shared_ptr<Reader> reader = query->executeReader(kSelectAllItems);
        if (!reader) {
            return Tally();
        }
        return _scan<kind>(*reader, Checked(data_), static_cast<int>(data_.items.size()), pointers_,
                           values_);
    }

  private:
    const DataSet& data_;
    std::vector<const char*> pointers_;
    std::vector<unsigned long long> values_;
};

// Who opens the file, and what the open checks.
enum Opener {
    CLIENT,  // a non-master client
    MASTER,  // the master
};
enum OpenCheck {
    COUNTS,                // the schema check as by default: a count of every table
    COUNTS_AND_INTEGRITY,  // that and the integrity check (setIntegrityCheck)
    LISTED,                // the schema check by the schema table's list (setTableCheckByListing)
    LISTED_AND_INTEGRITY,  // that and the integrity check
};

// Open with the schema check (and the integrity check), which pass, then close; on the same
// database object every time, as a client that reopens its file does. The object keeps the
// library's default settings, which every open applies.
template <Opener kOpener, OpenCheck kCheck>
class OpenPass : public Pass {
  public:
    OpenPass(const std::string& path, int opens)
        : path_(path), opens_(opens), db_(zo::vorda::Factory().createDB()) {
        boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(kSchemaVersion);
        for (const auto& table : openTables()) {
            schema->setTable(table.first, table.second);
        }
        schema->setIntegrityCheck(kCheck == COUNTS_AND_INTEGRITY || kCheck == LISTED_AND_INTEGRITY);
        schema->setTableCheckByListing(kCheck == LISTED || kCheck == LISTED_AND_INTEGRITY);
        db_->setSchema(schema);
    }
    Tally run() override {
        Tally tally;
        for (int i = 0; i < opens_; ++i) {
            if (open()) {
                tally.addRow(0, 0, 0, false);
            }
            db_->closedb();
        }
        return tally;
    }
    long long heldBytes() override {
        const long long before = sqlite3_memory_used();
        const bool opened = open();
        const long long held = sqlite3_memory_used() - before;
        db_->closedb();
        return opened ? held : -1;
    }

  private:
    bool open() {
        const int rc = db_->opendb(path_, kOpener == MASTER);
        return rc == 0 && db_->getState() == zo::vorda::OPEN;
    }

    const std::string path_;
    const int opens_;
    boost::shared_ptr<DBIntf> db_;
};

// The database objects of the thread workloads: one that every thread uses through a
// connection and a command of its own, or (kObjectPerThread) one per thread, opened as a
// non-master client.
template <bool kObjectPerThread>
class ThreadObjects {
  public:
    ThreadObjects(const std::string& path, int threads, const char* sql,
                  zo::vorda::syncMode_t sync) {
        for (int k = 0; k < threads; ++k) {
            if (kObjectPerThread || dbs_.empty()) {
                boost::shared_ptr<DBIntf> db = zo::vorda::Factory().createDB();
                db->setSchema(_itemSchema());
                db->setSyncMode(sync);
                db->setJournalMode(zo::vorda::JOURNAL_DELETE);
                if (db->opendb(path, false) != 0 || !db->hasdb()) {
                    fail("vorda: cannot open " + path);
                }
                dbs_.push_back(db);
            }
            connections_.push_back(dbs_.back()->createConnection());
            commands_.push_back(connections_.back()->createCommand());
            if (commands_.back()->prepareStatement(sql) != 0) {
                fail(std::string("vorda: prepare failed: ") + sql);
            }
        }
    }
    ~ThreadObjects() {
        commands_.clear();
        connections_.clear();
        for (const boost::shared_ptr<DBIntf>& db : dbs_) {
            db->closedb();
        }
    }
    int threads() const { return static_cast<int>(commands_.size()); }
    Connection& connection(int k) const { return *connections_[static_cast<size_t>(k)]; }
    Command& command(int k) const { return *commands_[static_cast<size_t>(k)]; }

  private:
    std::vector<boost::shared_ptr<DBIntf> > dbs_;
    std::vector<boost::shared_ptr<Connection> > connections_;
    std::vector<boost::shared_ptr<Command> > commands_;
};

// Lookups by id from threads at once, thread k taking every threads-th id from the k-th, each
// thread through one reader of its own.
template <bool kObjectPerThread>
class ThreadLookupPass : public Pass {
  public:
    ThreadLookupPass(const Context& context, int threads)
        : data_(*context.data),
          objects_(context.readFile, threads, kSelectItemById, zo::vorda::SYNC_FULL) {
        for (int k = 0; k < threads; ++k) {
            readers_.push_back(objects_.command(k).executeReader());
        }
    }
    Tally run() override {
        return onThreads(objects_.threads(), [this](int k) {
            return _lookUp(objects_.command(k), *readers_[static_cast<size_t>(k)], data_,
                           static_cast<size_t>(k), static_cast<size_t>(objects_.threads()));
        });
    }

  private:
    const DataSet& data_;
    ThreadObjects<kObjectPerThread> objects_;
    std::vector<boost::shared_ptr<Reader> > readers_;
};

// Inserts of the first rows of the data set from threads at once, thread k taking every
// threads-th row from the k-th, in transactions of kRowsPerTransaction rows. A transaction
// belongs to the database object's engine handle and spans every connection of it, so threads
// of one object take turns with whole transactions; objects of their own wait for each other in
// the engine's busy handling. Without syncs, as the C API's passes.
template <bool kObjectPerThread>
class ThreadInsertPass : public Pass {
  public:
    ThreadInsertPass(const Context& context, int threads)
        : data_(*context.data),
          path_(_freshItemFile(context.directory + "/threads-insert-vorda.db")),
          rows_(threadInserts(context)),
          objects_(path_, threads, kInsertItem, zo::vorda::SYNC_OFF) {}
    ~ThreadInsertPass() override { removeDatabaseFile(path_); }
    Tally run() override {
        return onThreads(objects_.threads(), [this](int k) {
            Connection& connection = objects_.connection(k);
            Command& insert = objects_.command(k);
            const int threads = objects_.threads();
            for (int i = k; i < rows_;) {
                std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
                if (!kObjectPerThread) {
                    turn.lock();
                }
                connection.startTransaction();
                for (int n = 0; n < kRowsPerTransaction && i < rows_; ++n, i += threads) {
                    _bindItem(insert, data_.items[static_cast<size_t>(i)]);
                    insert.executeNonQuery();
                    insert.resetStatement();
                }
                connection.commitTransaction();
            }
            return Tally();
        });
    }
    Tally outcome(const Tally&) override { return tallyItemFile(path_, data_); }

  private:
    const DataSet& data_;
    const std::string path_;
    const int rows_;
    ThreadObjects<kObjectPerThread> objects_;
    std::mutex turn_;
};

}  // namespace

void addVordaVariants(std::vector<Variant>& variants) {
    variants.push_back({"insert", "vorda", makePass<InsertPass>()});
    variants.push_back({"point", "vorda:rows", makePass<PointRowsPass>()});
    variants.push_back({"point", "vorda:pointers", makePass<PointPointersPass>()});
    variants.push_back({"point", "vorda:fresh-reader", makePass<PointFreshReaderPass>()});
    variants.push_back({"query", "vorda:fresh-command", makePass<FreshCommandPass<false> >()});
    variants.push_back({"query-sql", "vorda:fresh-command", makePass<FreshCommandPass<true> >()});
    variants.push_back({"scan", "vorda:rows-by-index", makePass<ScanPass<BY_INDEX> >()});
    variants.push_back({"scan", "vorda:rows-by-name", makePass<ScanPass<BY_NAME> >()});
    variants.push_back({"scan", "vorda:pointers", makePass<ScanPass<POINTERS> >()});
    variants.push_back({"scan", "vorda:read-all", makePass<ScanPass<READ_ALL> >()});
    variants.push_back({"scan-fresh", "vorda:rows-by-index", makePass<ScanFreshPass<BY_INDEX> >()});
    variants.push_back({"scan-fresh", "vorda:rows-by-name", makePass<ScanFreshPass<BY_NAME> >()});
    variants.push_back({"scan-fresh", "vorda:pointers", makePass<ScanFreshPass<POINTERS> >()});
    variants.push_back({"scan-fresh", "vorda:read-all", makePass<ScanFreshPass<READ_ALL> >()});
    variants.push_back({"open", "vorda", makeOpenPass<OpenPass<CLIENT, COUNTS> >()});
    variants.push_back({"open", "vorda:listed", makeOpenPass<OpenPass<CLIENT, LISTED> >()});
    variants.push_back({"open-check", "vorda:master", makeOpenPass<OpenPass<MASTER, COUNTS> >()});
    variants.push_back({"open-check", "vorda:master+check",
                        makeOpenPass<OpenPass<MASTER, COUNTS_AND_INTEGRITY> >()});
    for (int size = 0; size < kOpenFileSizes; ++size) {
        const std::string workload = sizedOpenWorkload(size);
        variants.push_back(
            {workload, "vorda:master", makeOpenPass<OpenPass<MASTER, COUNTS> >(size)});
        variants.push_back(
            {workload, "vorda:master+listed", makeOpenPass<OpenPass<MASTER, LISTED> >(size)});
        variants.push_back({workload, "vorda:master+listed+check",
                            makeOpenPass<OpenPass<MASTER, LISTED_AND_INTEGRITY> >(size)});
    }
    for (int threads : kThreadCounts) {
        const std::string lookups = threadWorkload("lookup", threads);
        const std::string inserts = threadWorkload("insert", threads);
        variants.push_back(
            {lookups, "vorda:one-object", makeThreadPass<ThreadLookupPass<false> >(threads)});
        variants.push_back(
            {lookups, "vorda:object-per-thread", makeThreadPass<ThreadLookupPass<true> >(threads)});
        variants.push_back(
            {inserts, "vorda:one-object", makeThreadPass<ThreadInsertPass<false> >(threads)});
        variants.push_back(
            {inserts, "vorda:object-per-thread", makeThreadPass<ThreadInsertPass<true> >(threads)});
    }
}

}  // namespace vordabench
