#pragma once

#include "update/options.h"

namespace pelivo::update {

// Applies an update that an earlier run staged (see marker.h); true when one
// was applied and the program must restart into it. Packaged builds only: a
// development build leaves any marker alone and returns false.
//
// Executable form: the running executable becomes "<name>.bak" and the new
// one takes its place; if that second move fails the backup is moved back.
// Package form: every file of the unpacked folder is copied to the same
// relative place beside the running executable, new sub-folders included;
// files that cannot be copied are skipped. Then the folder goes.
//
// Once applied, the version the update brought (STAGED_VERSION_FILE, written
// at staging) becomes APPLIED_VERSION_FILE for the next start to check.
//
// A marker that is short, unreadable or names files that are gone changes
// nothing and stays for the next start. Run at start-up, on the main thread,
// before anything else uses the files it replaces.
bool apply_pending_update(const UpdateOptions& options = {});

}  // namespace pelivo::update
