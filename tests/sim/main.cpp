// modulesim: a simulated module behind dosdevices/COMn, for trying the multiplexer without a
// modem. Logs what it does to stdout and runs until Ctrl-C.

#include "sim/ModuleSimulator.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage = "usage: modulesim [--prefix DIR] [--com N] [--model TEXT] [--python] [--baud N]\n";

int Usage()
{
    std::cerr << kUsage;
    return 2;
}

// Parses the command line into options; false on anything it does not know.
bool ParseArguments(int argc, char** argv, modulesim::Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--python") {
            options.python = modulesim::PythonStart::AfterAt;
        } else if (argument == "--prefix" && hasValue) {
            options.prefix = argv[++i];
        } else if (argument == "--com" && hasValue) {
            options.com = std::atoi(argv[++i]);
            if (options.com <= 0)
                return false;
        } else if (argument == "--model" && hasValue) {
            options.model = argv[++i];
        } else if (argument == "--baud" && hasValue) {
            options.baud = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    modulesim::Options options;
    // Typed at by hand on a virtual port: bytes come back, and AT lines get OK.
    options.dlcBehaviour = modulesim::DlcBehaviour::AtResponder;
    options.honourRtr = true;
    options.log = [](const std::string& line) { std::cout << line << std::endl; };
    if (!ParseArguments(argc, argv, options))
        return Usage();

    // Blocked before the simulator thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        modulesim::ModuleSimulator module(options);
        module.Start();
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cout << "stopping" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
