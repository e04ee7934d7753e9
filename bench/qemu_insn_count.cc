// A plugin for qemu-user that counts the guest instructions a program runs,
// for the instruction counts of the ARM build where no ARM processor is at
// hand to time it. Built by hand, outside CMake:
//   g++ -O2 -shared -fPIC -o insn_count.so bench/qemu_insn_count.cc
//   qemu-aarch64 -L /usr/aarch64-linux-gnu -plugin ./insn_count.so -d plugin PROGRAM ARGS
// prints "insns N" on stderr at the end. With -plugin ./insn_count.so,blocks=FILE
// it also writes each translated block's guest address and instructions run
// to FILE, which bench/arm_profile.py adds up by function. Each block adds
// its length to a counter as it runs; the counters are not atomic, so run
// the program on one processor (taskset) for an exact count. QEMU installs
// no header for its plugin interface; the few calls used are declared here.

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

extern "C" {

using qemu_plugin_id_t = std::uint64_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
using qemu_plugin_vcpu_tb_trans_cb_t = void (*)(qemu_plugin_id_t, qemu_plugin_tb*);
using qemu_plugin_udata_cb_t = void (*)(qemu_plugin_id_t, void*);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
std::size_t qemu_plugin_tb_n_insns(const qemu_plugin_tb* tb);
std::uint64_t qemu_plugin_tb_vaddr(const qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_exec_inline(qemu_plugin_tb* tb, qemu_plugin_op op, void* ptr,
                                              std::uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

// The plugin interface version of QEMU 7 (Debian 12's qemu-user).
extern const int qemu_plugin_version;
const int qemu_plugin_version = 1;

int qemu_plugin_install(qemu_plugin_id_t id, const void* info, int argc, char** argv);
}

namespace {

struct Block {
  std::uint64_t address;
  std::uint64_t run;  // instructions
};

std::uint64_t instructions = 0;
std::string blocks_path;
std::mutex blocks_lock;
std::deque<Block> blocks;  // a deque, so that the counters stay where they are

void OnTranslation(qemu_plugin_id_t, qemu_plugin_tb* tb) {
  const std::uint64_t length = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &instructions, length);
  if (blocks_path.empty()) return;
  const std::lock_guard<std::mutex> hold(blocks_lock);
  blocks.push_back({qemu_plugin_tb_vaddr(tb), 0});
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &blocks.back().run,
                                           length);
}

void OnExit(qemu_plugin_id_t, void*) {
  char text[64];
  std::snprintf(text, sizeof text, "insns %" PRIu64 "\n", instructions);
  qemu_plugin_outs(text);
  if (blocks_path.empty()) return;
  if (std::FILE* out = std::fopen(blocks_path.c_str(), "w")) {
    for (const Block& block : blocks) {
      if (block.run != 0) std::fprintf(out, "%" PRIx64 " %" PRIu64 "\n", block.address, block.run);
    }
    std::fclose(out);
  }
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const void*, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "blocks=", 7) == 0) blocks_path = argv[i] + 7;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslation);
  qemu_plugin_register_atexit_cb(id, OnExit, nullptr);
  return 0;
}
