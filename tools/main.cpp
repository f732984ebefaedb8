// reg: the registry command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "tools/RegTool.h"

int main(int argc, char** argv) {
    // A machine root that others changed, or that is not this user's to use, is not touched.
    if (const std::string problem = plat::MachineRootProblem(false); !problem.empty()) {
        std::cerr << "ERROR: " << problem << "\n";
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return regtool::Run(args, std::cin, std::cout, std::cerr);
}
