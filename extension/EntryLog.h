// The entry log: one line before and one after every request.
#pragma once

#include <string_view>

void WriteEntryLog(std::string_view text);
