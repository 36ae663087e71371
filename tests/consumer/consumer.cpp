// Smallest client of an installed libvorda: checks that the library it runs with is the release
// its headers are, opens a database in the folder given as its argument as its master, writes a
// row through a command and reads it back through a reader. Exit status 0 when everything worked.

#include <stdio.h>
#include <string.h>

#include <boost/make_shared.hpp>
#include <string>

#include <vorda/vorda.h>

using namespace zo::vorda;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
        return 2;
    }
    if (strcmp(libraryVersion(), VORDA_VERSION_STRING) != 0) {
        fprintf(stderr, "built with the headers of libvorda %s, runs with libvorda %s\n",
                VORDA_VERSION_STRING, libraryVersion());
        return 1;
    }
    const std::string path = std::string(argv[1]) + "/consumer.db";

    Factory factory;
    boost::shared_ptr<DBIntf> db = factory.createDB();
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(1);
    schema->setTable("item", "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT)");
    db->setSchema(schema);

    int rc = db->opendb(path, true);
    if (rc != 0 || !db->waitForDB(0) || db->getState() != OPEN) {
        fprintf(stderr, "opendb(%s) failed: %s, state %s\n", path.c_str(), resultText(rc),
                stateText(db->getState()));
        return 1;
    }

    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> insert = connection->createCommand();
    insert->prepareStatement("INSERT INTO item(name) VALUES(?)");
    insert->bind(1, std::string("first"));
    if (insert->executeNonQuery() != 1) {
        fprintf(stderr, "insert failed\n");
        return 1;
    }

    boost::shared_ptr<Reader> reader =
        connection->createCommand()->executeReader("SELECT id, name FROM item");
    if (!reader || !reader->readRow() || reader->getString("name") != "first" ||
        reader->readRow()) {
        fprintf(stderr, "the row did not come back\n");
        return 1;
    }

    db->closedb();
    if (db->hasdb() || db->getState() != CLOSED) {
        fprintf(stderr, "closedb left the database open\n");
        return 1;
    }
    printf("vorda consumer: libvorda %s wrote and read back a row in %s\n", libraryVersion(),
           path.c_str());
    return 0;
}
