// A first look at zolvi.base: who we are, where we run, and a few helpers.
#include <zolvi/base.h>

#include <iostream>

using namespace zolvi::base;

int main() {
    std::cout << zolvi_base_getLibraryName() << " " << zolvi_base_getVersion() << "\n\n";

    std::cout << "system     " << System::OperatingSystem() << ", " << System::Architecture()
              << "-bit, " << System::Endianness() << "\n";
    std::cout << "processor  " << CPU::GetName() << "\n"
              << "           " << CPU::GetNumberOfInstalledCores() << " cores, "
              << CPU::GetClockMhz() << " MHz, " << CPU::GetTypeString() << " family, "
              << CPU::GetArchitectureBits() << "-bit addresses\n";
    std::cout << "user       " << User::GetUserString() << " (uid " << User::GetUID() << ", group "
              << User::GetGroupString() << "), home " << User::GetHomeDirectory() << "\n";
    std::cout << "time       " << Time::GetLocal() << " local, " << Time::GetGMT() << " UTC\n";

    Uuid id;
    std::cout << "new UUID   " << id.toString() << "\n";

    // Objects are reference counted: the last ref_ptr releases the pool.
    ref_ptr<MemoryPool> pool = new MemoryPool;
    ref_ptr<Time> watch = new Time;
    watch->start();
    for (int i = 0; i < 1000; ++i) pool->alloc(64);
    std::cout << "1000 pool blocks in " << watch->stop() << " us\n";
    return 0;
}
