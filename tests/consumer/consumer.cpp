// Smallest client of an installed libvorda: creates a database object and opens and closes a
// database file in the folder given as its argument. Exit status 0 when everything worked.

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <vorda/vorda.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/consumer.db";

    zo::vorda::Factory factory;
    boost::shared_ptr<zo::vorda::DBIntf> db = factory.createDB();
    if (!db) {
        fprintf(stderr, "no database object\n");
        return 1;
    }

    zo::vorda::SQLiteDB engine;
    int rc = engine.opendb(path, true);
    if (rc != 0 || !engine.hasdb()) {
        fprintf(stderr, "opendb(%s) failed: %d\n", path.c_str(), rc);
        return 1;
    }
    rc = engine.closedb();
    if (rc != 0 || engine.hasdb()) {
        fprintf(stderr, "closedb failed: %d\n", rc);
        return 1;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "%s was not created\n", path.c_str());
        return 1;
    }
    printf("vorda consumer: opened and closed %s\n", path.c_str());
    return 0;
}
