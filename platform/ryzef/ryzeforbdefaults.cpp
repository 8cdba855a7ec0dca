#include "ryzeforbdefaults.h"

#include <cstring>

namespace RyZefOrbDefaults {
namespace {

bool isOption(const char* arg, const char* name)
{
    return arg && std::strncmp(arg, "-ORB", 4) == 0 && std::strcmp(arg + 4, name) == 0;
}

bool givenIn(int argc, char** argv, const char* name)
{
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        if (isOption(argv[i], name))
            return true;
    }
    return false;
}

} // namespace

std::vector<std::pair<std::string, std::string>> orbInitOptions(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> options;
    // Only these two make the ORB listen; endPointPublish and endPointNoListen
    // alone would leave omniORB's own default, which listens on every
    // interface.
    if (!givenIn(argc, argv, "endPoint") && !givenIn(argc, argv, "endPointNoPublish"))
        options.emplace_back("endPoint", kEndPoint);
    for (const Option& o : kOptions) {
        if (givenIn(argc, argv, o.name))
            continue;
        options.emplace_back(o.name, o.value);
    }
    return options;
}

} // namespace RyZefOrbDefaults
