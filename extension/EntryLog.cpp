/*
 * Appends to the entry log, asking for its path on each call.
 */
#include "EntryLog.h"

#include "LogFile.h"
#include "LogLocation.h"

void WriteEntryLog(std::string_view text) {
    CLogFile::AppendEntry(GetEntryLogPath(), text);
}
