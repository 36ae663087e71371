#ifndef VORDA_RECOVERY_REPORT_H
#define VORDA_RECOVERY_REPORT_H

/// @file
/// What a database master did to its file on its own, told to the client: every creation of the
/// file from the schema, rebuild and repair produces one report, whether it succeeded or failed.
///
/// A client gets the reports in two ways:
/// - A listener set on its Schema (Schema::setRecoveryListener) is called once per report, on the
///   thread that did the work, after the work committed or failed, once that thread's call into
///   the library (an open, a statement, a read) has let go of every mutex of the library: the
///   listener may call back into the same database object (count rows, start a re-acquisition)
///   without a deadlock. What it throws is caught and logged; the library never throws.
/// - A client that polls asks the database object for its last report and for how many it made
///   (lastRecoveryReport, recoveryReportCount).
///
/// A client that is not the master changes nothing and gets no report.

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "vorda/export.h"

namespace zo {
namespace vorda {

class DBIntf;

/// What was done.
enum recoveryAction_t {
    RECOVERY_CREATED = 0,          ///< a file without tables was built from the schema
    RECOVERY_VERSION_REBUILD = 1,  ///< the file was rebuilt for the schema's version
    RECOVERY_REPAIR = 2,           ///< the tables the file lacked were created
    RECOVERY_DAMAGE_REBUILD = 3    ///< a damaged file, or one that is no database, was rebuilt
};

/// Why a damaged file was rebuilt (RECOVERY_CAUSE_NONE for the other actions).
enum recoveryCause_t {
    RECOVERY_CAUSE_NONE = 0,             ///< not the rebuild of a damaged file
    RECOVERY_CAUSE_NOT_A_DATABASE = 1,   ///< its header is not a database's
    RECOVERY_CAUSE_STATEMENT = 2,        ///< a statement met a damaged page
    RECOVERY_CAUSE_INTEGRITY_CHECK = 3,  ///< the integrity check at open found damage
};

/// A range of row ids that a damaged file lost, both ends included. A range open at the start of
/// the table has first LLONG_MIN, one open at its end last LLONG_MAX.
struct RowidRange {
    long long first;  ///< the first row id lost
    long long last;   ///< the last row id lost
};

/// One table of the schema after a rebuild.
struct RecoveredTable {
    std::string name;  ///< the table's name
    /// Whether its rows were carried into the rebuilt file (Schema::setKeepRows); a table that is
    /// not kept was built empty.
    bool kept = false;
    long long rowsKept = 0;     ///< rows in the rebuilt table
    long long rowsRefused = 0;  ///< rows read that the new table's constraints refused
    /// The row id ranges a damaged file lost, bounded by the rows read on either side of each
    /// (for a table without row id only rangesLostText tells), and the same as the log line
    /// gives them ("" for none).
    ///@{
    std::vector<RowidRange> rangesLost;
    std::string rangesLostText;
    ///@}
    /// Why a kept table's rows could not be carried ("" when they were).
    std::string notKeptBecause;
};

/// The report of one creation, rebuild or repair of a file by its master.
struct RecoveryReport {
    recoveryAction_t action = RECOVERY_CREATED;   ///< what was done
    recoveryCause_t cause = RECOVERY_CAUSE_NONE;  ///< why a damaged file was rebuilt
    std::string path;                             ///< the database file
    /// The file's version before the action (-1 when it could not be read) and the schema's.
    ///@{
    int fromVersion = -1;
    int toVersion = -1;
    ///@}
    std::vector<std::string> tablesCreated;  ///< a repair's, in name order
    /// A rebuild's: every table of the schema, in name order, kept or built empty (empty when
    /// the schema came as SQL text, which names no tables).
    std::vector<RecoveredTable> tables;
    /// Whether the action failed, and its code (0 when it did not). A failed action left the
    /// file as it was; only a file that is no database may be left empty, its schema then built
    /// before the master's next statement.
    ///@{
    bool failed = false;
    int code = 0;
    ///@}
    /// The number of this report among those of its database object, from 1.
    unsigned long long number = 0;
};

/// Called once per report (Schema::setRecoveryListener).
typedef std::function<void(const RecoveryReport&)> RecoveryListener;

/// The last report of the database object db into report: true, or false with report unchanged
/// when db made none (or is no database object of this library).
VORDA_EXPORT bool lastRecoveryReport(const DBIntf& db, RecoveryReport& report);
/// How many reports the database object db made since it was created (0 for one of another
/// library).
VORDA_EXPORT unsigned long long recoveryReportCount(const DBIntf& db);

}  // namespace vorda
}  // namespace zo

#endif
