// Stands in for a running program in the start-up tests: takes the instance
// lock of the real program (in the data folder, $KAVEX_DATA_DIR; its socket
// in $XDG_RUNTIME_DIR or the one given as the first argument), prints "READY", then one
// line "STARTED <message>" for every later start handed to it, until it is
// ended.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/paths.hpp"
#include "shell/app_config.hpp"
#include "shell/single_instance.hpp"

using namespace kavex;
using namespace kavex::shell;

int main(int argc, char** argv) {
    std::unique_ptr<SingleInstance> instance;
    std::filesystem::path runtime_dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path();
    auto role = SingleInstance::claim({std::string(kIdentifier), runtime_dir, std::chrono::seconds(5), data_dir()},
                                      {"probe"}, "/", instance);
    if (!role || *role != SingleInstance::Role::Primary) {
        std::cout << "NOT PRIMARY" << std::endl;
        return 1;
    }
    std::mutex out;
    instance->deliver_to([&](SecondStart start) {
        std::lock_guard lock(out);
        std::cout << "STARTED " << encode_second_start(start) << std::endl;
    });
    {
        std::lock_guard lock(out);
        std::cout << "READY" << std::endl;
    }
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
