// reg: the registry command-line tool.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "platform/security/program_start.h"
#include "tools/RegTool.h"

int main(int argc, char** argv) {
    // The tool's own help (reg /?) is its usage for --help too.
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::vector<std::string> help{"/?"};
        return regtool::Run(help, std::cin, std::cout, std::cerr);
    }
    plat::security::StartProgram(argc, argv, "reg", "");
    // A machine root that others changed, or that is not this user's to use, is not touched.
    if (const std::string problem = plat::MachineRootProblem(false); !problem.empty()) {
        std::cerr << "ERROR: " << problem << "\n";
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return regtool::Run(args, std::cin, std::cout, std::cerr);
}
