// The decoder against the cross disassembler over the whole opcode space:
// a code is legal in the interpreter exactly when sh-elf-objdump -m sh2
// calls it an instruction, and illegal in a delay slot exactly when it is
// undefined or changes the PC.
//
// objdump prints ".word 0x...." for the codes it does not know on SH-2; with
// -m sh2 it rejects CLRS and SETS, which it accepts on other SH models, so
// no exceptions are needed against the SH-2 manual.

#include "sh2_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sh2test {
namespace {

// Mnemonic per opcode, "" for an undefined code.
bool disassembleAllOpcodes(std::vector<std::string> &mnemonics, std::string &error) {
    std::string dir = makeTempDir();
    if (dir.empty()) {
        error = "no temporary directory";
        return false;
    }
    {
        std::ofstream bin(dir + "/all.bin", std::ios::binary);
        for (uint32_t op = 0; op < 65536; ++op) {
            bin.put(static_cast<char>(op >> 8));
            bin.put(static_cast<char>(op & 0xFF));
        }
    }
    if (!runTool(std::string(SH_ELF_OBJDUMP) + " -D -b binary -m sh2 -EB " + dir + "/all.bin > " + dir +
                     "/all.txt",
                 error)) {
        return false;
    }
    mnemonics.assign(65536, std::string());
    std::vector<bool> seen(65536, false);
    std::ifstream text(dir + "/all.txt");
    std::string line;
    unsigned lines = 0;
    while (std::getline(text, line)) {
        // "     1a:\t61 44       \tmov.b\t@r4+,r1"
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') continue;
        uint32_t address = static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16));
        if (address >= 131072 || (address & 1)) continue;
        std::string mnemonic = fields[2].substr(0, fields[2].find(' '));
        mnemonics[address / 2] = mnemonic == ".word" ? std::string() : mnemonic;
        seen[address / 2] = true;
        ++lines;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    if (lines != 65536) {
        error = "objdump listed " + std::to_string(lines) + " opcodes, not 65536";
        return false;
    }
    return true;
}

// Answers everything, so that no legal instruction faults on the bus.
class OpenBus : public sim::Bus {
public:
    bool read(uint32_t, unsigned, uint32_t &value) override {
        value = 0;
        return true;
    }
    bool write(uint32_t, unsigned, uint32_t) override { return true; }
};

TEST(Sh2Decoder, MatchesTheDisassemblerOnAllOpcodes) {
    if (!haveCrossTools()) GTEST_SKIP() << "sh-elf-objdump not found: decoder check skipped";
    std::vector<std::string> mnemonics;
    std::string error;
    ASSERT_TRUE(disassembleAllOpcodes(mnemonics, error)) << error;

    const std::set<std::string> changesPc = {"bra", "bsr", "braf", "bsrf", "jmp",  "jsr",  "rts",  "rte",
                                             "bt",  "bf",  "bt/s", "bf/s", "bt.s", "bf.s", "trapa"};
    OpenBus bus;
    sim::Sh2Cpu cpu(bus);
    uint8_t code[4];
    cpu.mapMemory(0x1000, sizeof code, code, true);

    unsigned legal = 0, mismatches = 0, slotMismatches = 0;
    for (uint32_t op = 0; op < 65536; ++op) {
        bool known = !mnemonics[op].empty();
        legal += known;

        // Alone: a known code must not be an illegal instruction.
        code[0] = static_cast<uint8_t>(op >> 8);
        code[1] = static_cast<uint8_t>(op);
        code[2] = 0x00;
        code[3] = 0x09;  // NOP as the slot of a branch
        cpu.reset(0x1000, 0x2000);
        cpu.step();
        bool illegal = cpu.fault() == sim::CpuFault::IllegalInstruction;
        if (illegal == known && ++mismatches <= 10)
            ADD_FAILURE() << std::hex << "opcode " << op << " (" << (known ? mnemonics[op] : ".word")
                          << "): interpreter says " << (illegal ? "illegal" : "legal");

        // In the slot of a BRA.
        code[0] = 0xA0;
        code[1] = 0x00;
        code[2] = static_cast<uint8_t>(op >> 8);
        code[3] = static_cast<uint8_t>(op);
        cpu.reset(0x1000, 0x2000);
        cpu.step();
        bool slotIllegal = cpu.fault() == sim::CpuFault::SlotIllegal;
        bool expectSlotIllegal = !known || changesPc.count(mnemonics[op]) > 0;
        if (slotIllegal != expectSlotIllegal && ++slotMismatches <= 10)
            ADD_FAILURE() << std::hex << "opcode " << op << " (" << (known ? mnemonics[op] : ".word")
                          << ") in a slot: interpreter says " << (slotIllegal ? "slot illegal" : "allowed");
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(slotMismatches, 0u);
    // 142 instructions fill this many codes (register and immediate fields).
    EXPECT_EQ(legal, 65536u - 11784u);
}

}  // namespace
}  // namespace sh2test
