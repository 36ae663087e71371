#ifndef VORDA_VORDA_H
#define VORDA_VORDA_H

/// @file
/// The whole public interface of libvorda.

#include "vorda/command.h"
#include "vorda/command_impl.h"
#include "vorda/connection.h"
#include "vorda/connection_impl.h"
#include "vorda/db_intf.h"
#include "vorda/db_intf_impl.h"
#include "vorda/export.h"
#include "vorda/factory.h"
#include "vorda/krguard.h"
#include "vorda/reader.h"
#include "vorda/reader_impl.h"
#include "vorda/recovery_report.h"
#include "vorda/result.h"
#include "vorda/schema.h"
#include "vorda/sqlitedb.h"
#include "vorda/thread_annotations.h"
#include "vorda/type_texts.h"
#include "vorda/types.h"
#include "vorda/version.h"
#include "vorda/vorda_kemo2.h"
#include "vorda/vorda_stmt.h"
#include "vorda/vorda_stmt_impl.h"

#endif
