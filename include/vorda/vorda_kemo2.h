#ifndef VORDA_VORDA_KEMO2_H
#define VORDA_VORDA_KEMO2_H

/// @file
/// VordaKEMO2, the media binding of a database object, and the media service's callback.

#include <pthread.h>

#include <string>

#include "kemo2_media.h"
#include "vorda/db_intf.h"
#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/thread_annotations.h"

namespace zo {
namespace vorda {

/// The media binding of one database object: registers a database path on a medium of the
/// platform media service, listens to its announcements, and opens the database (once) on the
/// owner when the medium is there. Events other than the arrival of the wanted medium, its
/// removal included, are only logged.
///
/// Locking: one mutex guards the fields; it is never held while the media service is asked
/// about a medium or while the owner's opendb runs. A call of the owner's opendb may delete this
/// binding (opendb closes a file open before, and closing deletes the binding): nothing here
/// touches the binding after that call returns. The destructor unregisters the media callback
/// first; the service waits for a callback in flight on another thread, so the destructor must
/// not run with a lock held that such a callback may wait for.
class VORDA_EXPORT VordaKEMO2 {
  public:
    /// A database registered with this path is opened at LOCALADDRSVL, not on the medium.
    static std::string DBNAMESVL;
    static std::string LOCALADDRSVL;  ///< where a database registered as DBNAMESVL is opened

    /// owner is not owned and must outlive the binding.
    VordaKEMO2(DBIntf* owner, bool dbMaster);
    /// Unregisters the media callback (waiting for one in flight on another thread).
    ~VordaKEMO2();
    VordaKEMO2(const VordaKEMO2&) = delete;
    VordaKEMO2& operator=(const VordaKEMO2&) = delete;

    /// Registers path on the named medium and opens the database at once when the medium is
    /// present. 0; -EEXIST when this binding is registered already.
    int registerDatabaseFS(const std::string& medium, const std::string& path);
    /// Registers path on the internal media marked for databases and opens the database on the
    /// first one the service lists. 0; -EEXIST when this binding is registered already.
    int registerInternalDatabaseFS(const std::string& path);
    /// Opens the database on the medium mediaId unless it was opened before: creates the
    /// directory of the path on the medium, then calls the owner's opendb. Always 0.
    int mediaProcess(int mediaId);
    /// An announcement of the media service. Always 0.
    int mediaCallback(int mediaId, kemo2MediaConnectTypes_enum connectType,
                      kemo2MediaPurposes_enum purposes, const char* name,
                      kemo2MediaCallback_enum callbackType);

  private:
    /// REQUIRES mutex held. Registers the media callback unless one is registered.
    VORDA_INTERNAL void registerCallbackInt() VORDA_REQUIRES(mutex_);

    krPosixMutex mutex_;
    std::string medium_ VORDA_GUARDED_BY(mutex_);
    std::string path_ VORDA_GUARDED_BY(mutex_);  ///< relative to the medium; set once registered
    bool internal_ VORDA_GUARDED_BY(mutex_);
    int callbackHandle_ VORDA_GUARDED_BY(mutex_);  ///< -1 while no media callback is registered
    DBIntf* const owner_;
    bool opened_ VORDA_GUARDED_BY(mutex_);  ///< set once opendb was called; never cleared
    const bool dbMaster_;
};

}  // namespace vorda
}  // namespace zo

/// The function registered with the media service; userData is the binding (null: ignored).
extern "C" VORDA_EXPORT void vordaKemo2MediaCallback(
    int mediaId, kemo2MediaTypes_enum type, kemo2MediaConnectTypes_enum connectType,
    kemo2MediaFunctions_enum functions, kemo2MediaPurposes_enum purposes, const char* name,
    kemo2MediaCallback_enum callbackType, void* userData);

#endif
