#pragma once
// The table of the front end built into the program (generated at build time
// into the library kavex_shell_assets).

#include "shell/assets.hpp"

namespace kavex::shell {

const AssetTable& embedded_asset_table();

}  // namespace kavex::shell
