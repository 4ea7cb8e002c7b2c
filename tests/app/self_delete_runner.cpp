// Deletes its own executable the way the finished wizard does, then ends.
#include <unistd.h>

#include <cstdio>

#include "app/self_delete.h"

int main() {
    SelfDelete();
    std::fflush(nullptr);
    _exit(0);
}
