#include "RuleWriter.hpp"

int main(int argc, char** argv)
{
    // Decided before anything else exists: under pkexec there may be no display to talk to.
    RuleWriter(argc, argv);
    return 0;
}
