#pragma once
// A folder of fake outside tools for a test: wrapper scripts named as the real
// programs (msiexec.exe, powershell.exe, node, npm, ...) that run the fake_tool
// program, its answer table, and the log of the calls it received.

#include <filesystem>
#include <string>
#include <vector>

namespace kavex::fakes {

class FakeToolBox {
public:
    // `program`: the fake_tool executable; `dir`: an existing folder of the test.
    FakeToolBox(std::filesystem::path program, std::filesystem::path dir);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    // Writes the wrapper script `dir/name` (executable) and gives its path.
    std::filesystem::path plant(const std::string& name) const;
    // The same wrapper at another path, answering as `name` from this box's table.
    void plant_at(const std::filesystem::path& path, const std::string& name) const;
    // The answer table: {"rules":[...]} as fake_tool reads it.
    void set_table(const std::string& json) const;
    // The CA certificate the fake npm trusts for its registry.
    void set_ca(const std::string& pem) const;
    // Every call so far, one JSON text each, in order.
    [[nodiscard]] std::vector<std::string> calls() const;
    // The calls of one tool.
    [[nodiscard]] std::vector<std::string> calls_of(const std::string& name) const;

private:
    std::filesystem::path program_;
    std::filesystem::path dir_;
};

// A shell script at `path` (executable) with the given body after "#!/bin/sh".
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace kavex::fakes
