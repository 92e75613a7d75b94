#pragma once
// A local-provider write through the guarded client-file access, as the
// local-provider flow makes it: read the file, let the client's adapter build
// the new text, replace the file only if it is still what was read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "binding/client_config_files.hpp"
#include "clients/local_dispatch.hpp"

namespace kavex::clients::test {

inline std::string bind_local_client(std::string_view client, LocalProviderWrite w) {
    const auto path = additional_client_config_paths(client).value();
    auto before = binding::read_client_config_file(path).value();
    w.current = before;
    auto text = write_additional_client_provider(client, w);
    EXPECT_TRUE(text) << client << ": " << text.error().message();
    EXPECT_TRUE(binding::replace_client_config_file(path, before, text.value_or("")));
    return text.value_or("");
}

}  // namespace kavex::clients::test
