#include "vorda/schema.h"

#include <pthread.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "sql_text.h"
#include "vorda/krguard.h"

namespace zo {
namespace vorda {

// The data behind a Schema. Both maps use std::less<std::string>, which compares by unsigned
// bytes and puts a prefix before every longer name that begins with it. `mutex` guards all
// fields; it is a leaf lock: nothing else is taken while it is held.
class SchemaImpl {
  public:
    explicit SchemaImpl(int v) : version(v) { pthread_mutex_init(&mutex, nullptr); }
    virtual ~SchemaImpl() { pthread_mutex_destroy(&mutex); }
    SchemaImpl(const SchemaImpl&) = delete;
    SchemaImpl& operator=(const SchemaImpl&) = delete;

    int version VORDA_GUARDED_BY(mutex);
    std::map<std::string, std::string> tables VORDA_GUARDED_BY(mutex);
    std::map<std::string, std::string> indices VORDA_GUARDED_BY(mutex);
    std::set<std::string> kept VORDA_GUARDED_BY(mutex);
    bool integrityCheck VORDA_GUARDED_BY(mutex) = false;
    bool tableCheckByListing VORDA_GUARDED_BY(mutex) = false;
    RecoveryListener recoveryListener VORDA_GUARDED_BY(mutex);
    mutable krPosixMutex mutex;
};

namespace {

// Reads the map without locking, so the caller must hold the mutex until the copy is complete.
std::list<std::string> _names(const std::map<std::string, std::string>& entries) {
    std::list<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.first);
    }
    return names;
}

// An unknown name gives an empty string, which looks the same as a stored empty definition.
std::string _definition(const std::map<std::string, std::string>& entries,
                        const std::string& name) {
    auto found = entries.find(name);
    return found == entries.end() ? std::string() : found->second;
}

}  // namespace

Schema::Schema(int version) : impl_(new SchemaImpl(version)) {}

Schema::~Schema() {
    delete impl_;
}

int Schema::getSchemaVersion() const {
    krGuard guard(&impl_->mutex);
    return impl_->version;
}

std::string Schema::toString() const {
    krGuard guard(&impl_->mutex);
    std::string script;
    for (const auto& index : impl_->indices) {
        script += "DROP INDEX IF EXISTS ";
        script += plainOrQuotedIdentifier(index.first);
        script += ';';
    }
    for (const auto& table : impl_->tables) {
        script += "DROP TABLE IF EXISTS ";
        script += plainOrQuotedIdentifier(table.first);
        script += ';';
    }
    for (const auto& table : impl_->tables) {
        script += table.second;
        script += ';';
    }
    for (const auto& index : impl_->indices) {
        script += index.second;
        script += ';';
    }
    char version[40];
    std::snprintf(version, sizeof version, "PRAGMA user_version=%i;", impl_->version);
    script += version;
    return script;
}

std::list<std::string> Schema::getTables() const {
    krGuard guard(&impl_->mutex);
    return _names(impl_->tables);
}

std::list<std::string> Schema::getIndices() const {
    krGuard guard(&impl_->mutex);
    return _names(impl_->indices);
}

std::string Schema::getTableDefinition(const std::string& name) const {
    krGuard guard(&impl_->mutex);
    return _definition(impl_->tables, name);
}

std::string Schema::getIndexDefinition(const std::string& name) const {
    krGuard guard(&impl_->mutex);
    return _definition(impl_->indices, name);
}

int Schema::setTable(std::string name, std::string definition) {
    krGuard guard(&impl_->mutex);
    // A second call with the same name replaces the earlier definition.
    impl_->tables[std::move(name)] = std::move(definition);
    return 0;
}

int Schema::setIndex(std::string name, std::string definition) {
    krGuard guard(&impl_->mutex);
    impl_->indices[std::move(name)] = std::move(definition);
    return 0;
}

void Schema::setKeepRows(const std::string& tableName) {
    krGuard guard(&impl_->mutex);
    // Repeated names collapse into one, and the name need not match a stored table.
    impl_->kept.insert(tableName);
}

std::list<std::string> Schema::getKeptTables() const {
    krGuard guard(&impl_->mutex);
    return std::list<std::string>(impl_->kept.begin(), impl_->kept.end());
}

void Schema::setIntegrityCheck(bool on) {
    krGuard guard(&impl_->mutex);
    impl_->integrityCheck = on;
}

bool Schema::getIntegrityCheck() const {
    krGuard guard(&impl_->mutex);
    return impl_->integrityCheck;
}

void Schema::setTableCheckByListing(bool on) {
    krGuard guard(&impl_->mutex);
    impl_->tableCheckByListing = on;
}

bool Schema::getTableCheckByListing() const {
    krGuard guard(&impl_->mutex);
    return impl_->tableCheckByListing;
}

void Schema::setRecoveryListener(RecoveryListener listener) {
    // The old listener goes after the mutex: its destructor may run code of the client's.
    {
        krGuard guard(&impl_->mutex);
        impl_->recoveryListener.swap(listener);
    }
}

RecoveryListener Schema::getRecoveryListener() const {
    krGuard guard(&impl_->mutex);
    return impl_->recoveryListener;
}

}  // namespace vorda
}  // namespace zo
