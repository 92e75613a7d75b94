#pragma once
// The front end's command types as TypeScript: the argument object of every
// command of the table, the records they carry, and what each built body
// replies, from the same readers and writers the dispatcher uses.

#include <string>

namespace kavex::commands {

std::string command_types_ts();

}  // namespace kavex::commands
