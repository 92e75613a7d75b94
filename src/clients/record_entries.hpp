#pragma once
// The vault entries of the records: what the program keeps in the vault for
// the records of manifest.json (the prior values of each client file it
// wrote, the parts it set, copies of files) and for the bindings of
// settings.json (each connection's key) is named there by its handle. A
// write stops between its vault entry and its record when it is killed, and
// a way back or a new connection used to leave the entry of the record it
// dropped: an entry of these kinds that neither file names holds a key
// nothing will read again.

#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "core/vault.hpp"

namespace kavex::clients {

// Whether the handle is of the records' kinds.
bool record_entry_handle(std::string_view handle);

// At the start, before anything writes a record: drops every vault entry of
// the records' kinds that neither manifest.json nor settings.json names; how
// many went. Nothing goes while either file cannot be read, nor what a copy
// of one kept aside as damaged names.
Result<std::size_t> drop_unnamed_record_entries(const Vault& vault);

}  // namespace kavex::clients
