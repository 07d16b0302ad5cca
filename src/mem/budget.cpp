#include "mem/budget.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace velmor::mem {

namespace {

std::size_t physical_memory() noexcept {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// MemAvailable: what could be allocated without swapping or killing
// anything; the physical memory when the kernel does not say.
std::size_t available_memory() noexcept {
    std::size_t kib = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long v;
            if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
                kib = static_cast<std::size_t>(v);
                break;
            }
        }
        std::fclose(f);
    }
    return kib ? kib * 1024 : physical_memory();
}

// The address space left under RLIMIT_AS (SIZE_MAX without a limit).
std::size_t address_space_left() noexcept {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    std::size_t used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t cap = static_cast<std::size_t>(lim.rlim_cur);
    return cap > used ? cap - used : 0;
}

// A number from a one-line control file; false for "max" or no file.
bool read_count(const std::string& path, std::size_t& out) noexcept {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    unsigned long long v = 0;
    bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    if (ok) out = static_cast<std::size_t>(v);
    return ok;
}

// Room under the limit of the cgroup at `dir` and each one above it up to
// `root` (the mount point, which is the cgroup root inside a namespace).
std::size_t cgroup_room(const std::string& root, std::string path, const char* limit_file,
                        const char* usage_file) {
    std::size_t room = SIZE_MAX;
    while (true) {
        std::string dir = root + path;
        std::size_t limit, usage;
        if (read_count(dir + "/" + limit_file, limit) && read_count(dir + "/" + usage_file, usage)) {
            std::size_t left = limit > usage ? limit - usage : 0;
            if (left < room) room = left;
        }
        if (path.empty() || path == "/") break;
        auto slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return room;
}

std::size_t cgroup_memory_left() {
    std::size_t room = SIZE_MAX;
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (!f) return room;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = 0;
        // "hierarchy-id:controllers:path"
        char* first = std::strchr(line, ':');
        char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        std::string controllers(first + 1, second), path(second + 1);
        std::size_t left = SIZE_MAX;
        if (controllers.empty() && std::strncmp(line, "0:", 2) == 0) {
            left = cgroup_room("/sys/fs/cgroup", path, "memory.max", "memory.current");
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            left = cgroup_room("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes");
        }
        if (left < room) room = left;
    }
    std::fclose(f);
    return room;
}

}  // namespace

std::size_t memory_headroom() {
    std::size_t h = available_memory();
    if (std::size_t a = address_space_left(); a < h) h = a;
    if (std::size_t c = cgroup_memory_left(); c < h) h = c;
    return h;
}

}  // namespace velmor::mem
