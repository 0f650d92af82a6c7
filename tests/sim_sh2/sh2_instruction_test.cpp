// Instruction semantics: tables of small programs with start state and
// expected registers, T, memory and cycles.

#include "sh2_test_support.h"

#include <gtest/gtest.h>

namespace sh2test {
namespace {

constexpr uint32_t A = 0xFFFFF100;  // a data area in RAM
// A second area 0x100 bytes above A, so that two operand streams or two stores in one case do not
// overlap.
constexpr uint32_t B = 0xFFFFF200;

// The cases rely on registers, T and memory starting at zero unless the start list sets them. That
// is why an expected zero beside a store, such as mem8(A + 13, 0), shows that the store was no
// wider than it should be. Memory is big-endian: with 0x89ABCDEF at one address, the word load
// there takes 0x89AB and the byte load 0x89, both then sign-extended. The displacements 15, 30 and
// 60 are the largest that a 4-bit field reaches for bytes, words and longs.
TEST(Sh2Instructions, DataTransfer) {
    // When both operands are the same register, the order of the steps shows. MOV.L R1,@-R1 from A
    // + 8 writes the old value A + 8 at A + 4, while in MOV.L @R1+,R1 the loaded value replaces
    // the increment. For the PC-relative cases, PC is the instruction's address + 4, and long
    // accesses round it down to a multiple of 4: the MOV.L at offset 2 starts from 6 & ~3 = 4 and
    // reaches its data at 8 with a displacement of 4.
    runCases({
        {"MOV #imm sign-extends",
         "mov #-128,r1\nmov #127,r2",
         {},
         {reg(R1, 0xFFFFFF80), reg(R2, 0x7F), cycles(2)}},
        {"byte and word loads sign-extend",
         "mov.b @r1,r2\nadd #2,r1\nmov.w @r1,r3",
         {reg(R1, A), mem8(A, 0x80), mem16(A + 2, 0x8001)},
         {reg(R2, 0xFFFFFF80), reg(R3, 0xFFFF8001)}},
        {"MOV.L @(disp,Rm),Rn scales by 4",
         "mov.l @(60,r1),r2",
         {reg(R1, A), mem32(A + 60, 0x12345678)},
         {reg(R2, 0x12345678)}},
        {"MOV.B/W @(disp,Rm),R0",
         "mov.b @(15,r1),r0\nmov r0,r2\nmov.w @(30,r1),r0",
         {reg(R1, A), mem8(A + 15, 0xFE), mem16(A + 30, 0x7FFF)},
         {reg(R2, 0xFFFFFFFE), reg(R0, 0x7FFF)}},
        {"stores with displacement and R0 index",
         "mov.l r2,@(4,r1)\nmov.w r2,@(r0,r1)\nmov.b r0,@(1,r1)\nmov.w r0,@(14,r1)\nmov.b r2,@(r0,r3)",
         {reg(R0, 8), reg(R1, A), reg(R2, 0xAABBCCDD), reg(R3, B)},
         {mem32(A + 4, 0xAABBCCDD), mem16(A + 8, 0xCCDD), mem8(A + 1, 0x08), mem16(A + 14, 0x0008),
          mem8(B + 8, 0xDD), mem8(A, 0)}},
        {"plain stores",
         "mov.l r2,@r1\nmov.w r2,@r3\nmov.b r2,@r4",
         {reg(R1, A), reg(R2, 0x01020304), reg(R3, A + 8), reg(R4, A + 12)},
         {mem32(A, 0x01020304), mem16(A + 8, 0x0304), mem8(A + 12, 0x04), mem8(A + 13, 0)}},
        {"MOV.x @(R0,Rm),Rn",
         "mov.l @(r0,r1),r2\nmov.w @(r0,r1),r3\nmov.b @(r0,r1),r4",
         {reg(R0, 0x20), reg(R1, A), mem32(A + 0x20, 0x89ABCDEF)},
         {reg(R2, 0x89ABCDEF), reg(R3, 0xFFFF89AB), reg(R4, 0xFFFFFF89)}},
        {"@-Rn with m == n stores Rn before the decrement",
         "mov.l r1,@-r1\nmov.b r2,@-r2\nmov.w r3,@-r4",
         {reg(R1, A + 8), reg(R2, A + 0x10), reg(R3, 0x1234), reg(R4, A + 0x20)},
         {reg(R1, A + 4), mem32(A + 4, A + 8), reg(R2, A + 0xF), mem8(A + 0xF, 0x10), reg(R4, A + 0x1E),
          mem16(A + 0x1E, 0x1234)}},
        {"@Rm+ with m == n keeps the loaded value",
         "mov.l @r1+,r1\nmov.w @r2+,r3\nmov.b @r4+,r4",
         {reg(R1, A), reg(R2, A), reg(R4, A + 4), mem32(A, 0x11118111), mem8(A + 4, 0x99)},
         {reg(R1, 0x11118111), reg(R2, A + 2), reg(R3, 0x1111), reg(R4, 0xFFFFFF99)}},
        {"GBR stores and loads",
         "mov.l r0,@(8,gbr)\nmov.w r0,@(2,gbr)\nmov.b r0,@(1,gbr)\nmov.w @(8,gbr),r0",
         {reg(GBR, A), reg(R0, 0x1234F678)},
         {mem32(A + 8, 0x1234F678), mem16(A + 2, 0xF678), mem8(A + 1, 0x78), reg(R0, 0x1234)}},
        {"GBR byte and long loads",
         "mov.b @(3,gbr),r0\nmov r0,r1\nmov.l @(4,gbr),r0",
         {reg(GBR, A), mem8(A + 3, 0xC0), mem32(A + 4, 0xDEADBEEF)},
         {reg(R1, 0xFFFFFFC0), reg(R0, 0xDEADBEEF)}},
        {"PC-relative MOV.W, MOV.L, MOVA",
         "mov.w 1f,r1\nmov.l 2f,r2\nmova 2f,r0\nbra 3f\nnop\n1: .word 0x8000\n.align 2\n2: .long "
         "0xCAFEF00D\n3:",
         {},
         {reg(R1, 0xFFFF8000), reg(R2, 0xCAFEF00D), regFromStart(R0, 12)}},
        {"MOV.L PC-relative from a 2 mod 4 address rounds PC down",
         "nop\nmov.l 1f,r1\nbra 2f\nnop\n.align 2\n1: .long 0x55AA55AA\n2:",
         {},
         {reg(R1, 0x55AA55AA)}},
        {"MOVT, SWAP.B, SWAP.W",
         "swap.b r1,r2\nswap.w r1,r3\nsett\nmovt r4\nclrt\nmovt r5",
         {reg(R1, 0x12345678), reg(R5, 7)},
         {reg(R2, 0x12347856), reg(R3, 0x56781234), reg(R4, 1), reg(R5, 0)}},
        {"XTRCT", "xtrct r5,r6", {reg(R5, 0x01234567), reg(R6, 0x89ABCDEF)}, {reg(R6, 0x456789AB)}},
        {"MOV Rm,Rn", "mov r1,r2", {reg(R1, 0xA5A5A5A5)}, {reg(R2, 0xA5A5A5A5)}},
    });
}

// T is often preset to the opposite of the expected result, so that an instruction which forgets
// to write it is caught. ADDC needs a carry check on both of its additions: 0xFFFFFFFF + 0 does
// not carry, but adding T = 1 then does. SUBC and NEGC have the same trap with the borrow. In the
// compares of -1 with 1, the unsigned HS and HI see 0xFFFFFFFF as the larger number, while the
// signed GE and GT see it as the smaller.
TEST(Sh2Instructions, Arithmetic) {
    // Whole-SR expectations combine M (0x200), Q (0x100), the interrupt mask (0xF0), S (0x02) and
    // T (0x01); DIV0U must keep S, so 0x3F3 becomes 0x0F2. In the first DIV1 case 0x40000001
    // shifts to 0x80000002 and subtracts itself, giving 0. In the second, 3 shifts with T = 1 to
    // 7, and M differs from Q, so 7 is added to make 14. The signed and unsigned long products of
    // 0xFFFFFFFE and 0x5555 share MACL 0xFFFF5556 and differ in MACH alone.
    runCases({
        {"ADD and ADD #imm", "add r1,r2\nadd #-3,r2", {reg(R1, 5), reg(R2, 7)}, {reg(R2, 9)}},
        {"ADDC carries in and out",
         "addc r1,r2",
         {reg(R1, 0xFFFFFFFF), reg(R2, 1), tbit(1)},
         {reg(R2, 1), tbit(1)}},
        {"ADDC carry out of T alone",
         "addc r1,r2",
         {reg(R1, 0xFFFFFFFF), reg(R2, 0), tbit(1)},
         {reg(R2, 0), tbit(1)}},
        {"ADDC without carry", "addc r1,r2", {reg(R1, 1), reg(R2, 2)}, {reg(R2, 3), tbit(0)}},
        {"ADDV overflow", "addv r1,r2", {reg(R1, 2), reg(R2, 0x7FFFFFFE)}, {reg(R2, 0x80000000), tbit(1)}},
        {"ADDV negative overflow",
         "addv r1,r2",
         {reg(R1, 0x80000000), reg(R2, 0xFFFFFFFF)},
         {reg(R2, 0x7FFFFFFF), tbit(1)}},
        {"ADDV mixed signs never overflow",
         "addv r1,r2",
         {reg(R1, 0xFFFFFFFF), reg(R2, 1), tbit(1)},
         {reg(R2, 0), tbit(0)}},
        {"SUBV underflow", "subv r1,r2", {reg(R1, 2), reg(R2, 0x80000001)}, {reg(R2, 0x7FFFFFFF), tbit(1)}},
        {"SUBV positive overflow",
         "subv r1,r2",
         {reg(R1, 0xFFFFFFFF), reg(R2, 0x7FFFFFFF)},
         {reg(R2, 0x80000000), tbit(1)}},
        {"SUBV same signs never overflow",
         "subv r1,r2",
         {reg(R1, 5), reg(R2, 3), tbit(1)},
         {reg(R2, 0xFFFFFFFE), tbit(0)}},
        {"SUBC borrows through T",
         "subc r1,r2",
         {reg(R1, 0), reg(R2, 0), tbit(1)},
         {reg(R2, 0xFFFFFFFF), tbit(1)}},
        {"SUBC without borrow", "subc r1,r2", {reg(R1, 3), reg(R2, 5), tbit(1)}, {reg(R2, 1), tbit(0)}},
        {"SUBC borrow from the subtraction",
         "subc r1,r2",
         {reg(R1, 6), reg(R2, 5)},
         {reg(R2, 0xFFFFFFFF), tbit(1)}},
        {"NEGC Rm=1 T=0", "negc r1,r2", {reg(R1, 1)}, {reg(R2, 0xFFFFFFFF), tbit(1)}},
        {"NEGC Rm=0 T=1", "negc r1,r2", {reg(R1, 0), tbit(1)}, {reg(R2, 0xFFFFFFFF), tbit(1)}},
        {"NEGC Rm=0 T=0", "negc r1,r2", {reg(R1, 0), reg(R2, 5)}, {reg(R2, 0), tbit(0)}},
        {"NEG and SUB", "neg r1,r2\nsub r1,r3", {reg(R1, 1), reg(R3, 10)}, {reg(R2, 0xFFFFFFFF), reg(R3, 9)}},
        {"compares of -1 with 1",
         "cmp/hs r2,r1\nmovt r3\ncmp/ge r2,r1\nmovt r4\ncmp/hi r2,r1\nmovt r5\ncmp/gt r2,r1\nmovt r6\n"
         "cmp/eq r2,r1\nmovt r7\ncmp/pl r1\nmovt r8\ncmp/pz r1\nmovt r9\nmov #-1,r0\ncmp/eq #-1,r0\nmovt r10",
         {reg(R1, 0xFFFFFFFF), reg(R2, 1)},
         {reg(R3, 1), reg(R4, 0), reg(R5, 1), reg(R6, 0), reg(R7, 0), reg(R8, 0), reg(R9, 0), reg(R10, 1)}},
        {"compares at equality and zero",
         "cmp/hs r2,r1\nmovt r3\ncmp/ge r2,r1\nmovt r4\ncmp/hi r2,r1\nmovt r5\ncmp/gt r2,r1\nmovt r6\n"
         "cmp/eq r2,r1\nmovt r7\ncmp/pl r1\nmovt r8\ncmp/pz r1\nmovt r9",
         {},
         {reg(R3, 1), reg(R4, 1), reg(R5, 0), reg(R6, 0), reg(R7, 1), reg(R8, 0), reg(R9, 1)}},
        {"CMP/STR finds an equal byte in place",
         "cmp/str r2,r1",
         {reg(R1, 0x12345678), reg(R2, 0xAB34CDEF)},
         {tbit(1)}},
        {"CMP/STR equal low byte", "cmp/str r2,r1", {reg(R1, 0x12345678), reg(R2, 0xFFFFFF78)}, {tbit(1)}},
        {"CMP/STR equal bytes at other places",
         "cmp/str r2,r1",
         {reg(R1, 0x12345678), reg(R2, 0x78563412), tbit(1)},
         {tbit(0)}},
        {"DT to zero", "dt r1", {reg(R1, 1)}, {reg(R1, 0), tbit(1)}},
        {"DT from zero", "dt r1", {reg(R1, 0), tbit(1)}, {reg(R1, 0xFFFFFFFF), tbit(0)}},
        {"EXTS and EXTU",
         "exts.b r1,r2\nexts.w r1,r3\nextu.b r1,r4\nextu.w r1,r5\nexts.b r6,r7",
         {reg(R1, 0x1234A5F0), reg(R6, 0x7F)},
         {reg(R2, 0xFFFFFFF0), reg(R3, 0xFFFFA5F0), reg(R4, 0xF0), reg(R5, 0xA5F0), reg(R7, 0x7F)}},
        {"MUL.L writes MACL only",
         "mul.l r1,r2",
         {reg(R1, 0xFFFFFFFE), reg(R2, 0x5555), reg(MACH, 0x77)},
         {reg(MACL, 0xFFFF5556), reg(MACH, 0x77), cycles(2)}},
        {"MULS.W",
         "muls.w r1,r2",
         {reg(R1, 0xFFFFFFFE), reg(R2, 0x5555), reg(MACH, 0x77)},
         {reg(MACL, 0xFFFF5556), reg(MACH, 0x77)}},
        {"MULS.W uses the low halves",
         "muls.w r1,r2",
         {reg(R1, 0x0001FFFF), reg(R2, 0x7FFF0002)},
         {reg(MACL, 0xFFFFFFFE)}},
        {"MULU.W", "mulu.w r1,r2", {reg(R1, 2), reg(R2, 0xFFFFAAAA)}, {reg(MACL, 0x00015554)}},
        {"DMULS.L",
         "dmuls.l r1,r2",
         {reg(R1, 0xFFFFFFFE), reg(R2, 0x5555)},
         {reg(MACH, 0xFFFFFFFF), reg(MACL, 0xFFFF5556), cycles(2)}},
        {"DMULU.L",
         "dmulu.l r1,r2",
         {reg(R1, 0xFFFFFFFE), reg(R2, 0x5555)},
         {reg(MACH, 0x00005554), reg(MACL, 0xFFFF5556)}},
        {"DIV0S sets Q, M and T", "div0s r2,r1", {reg(R1, 0x80000000), reg(R2, 1)}, {reg(SR, 0x1F1)}},
        {"DIV0S with both negative",
         "div0s r2,r1",
         {reg(R1, 0x80000000), reg(R2, 0x80000000), tbit(1)},
         {reg(SR, 0x3F0)}},
        {"DIV0U clears Q, M and T", "div0u", {reg(SR, 0x3F3)}, {reg(SR, 0x0F2)}},
        // Rm is read after Rn has been shifted: with n == m the step
        // subtracts or adds the shifted value.
        {"DIV1 Rn,Rn subtracts the shifted Rn",
         "div1 r1,r1",
         {reg(R1, 0x40000001), reg(SR, 0x0F0)},
         {reg(R1, 0), reg(SR, 0x0F1)}},
        {"DIV1 Rn,Rn adds the shifted Rn",
         "div1 r1,r1",
         {reg(R1, 3), reg(SR, 0x2F1)},
         {reg(R1, 14), reg(SR, 0x3F1)}},
    });
}

// The manual's division sequences, checked against C division.
std::vector<Case> divisionCases() {
    // 32 / 32 bits unsigned: R1 dividend, R0 divisor; quotient in R1.
    static const char *const unsigned32 = "mov #0,r2\ndiv0u\n.rept 32\nrotcl r1\ndiv1 r0,r2\n.endr\nrotcl r1";
    // 32 / 16 bits unsigned (quotient fits 16 bits): R1 dividend, R0 divisor.
    static const char *const unsigned16 =
        "shll16 r0\ndiv0u\n.rept 16\ndiv1 r0,r1\n.endr\nrotcl r1\nextu.w r1,r1";
    // 16 / 16 bits signed: R1 dividend, R0 divisor; quotient in R1.
    static const char *const signed16 =
        "shll16 r0\nexts.w r1,r1\nxor r2,r2\nmov r1,r3\nrotcl r3\nsubc r2,r1\ndiv0s r0,r1\n"
        ".rept 16\ndiv1 r0,r1\n.endr\nexts.w r1,r1\nrotcl r1\naddc r2,r1\nexts.w r1,r1";
    // 32 / 32 bits signed: R1 dividend, R0 divisor; quotient in R1.
    static const char *const signed32 =
        "mov r1,r3\nrotcl r3\nsubc r2,r2\nxor r3,r3\nsubc r3,r1\ndiv0s r0,r2\n"
        ".rept 32\nrotcl r1\ndiv1 r0,r2\n.endr\nrotcl r1\naddc r3,r1";

    // In the unsigned 32-bit sequence, ROTCL moves the top dividend bit out of R1 into T and the
    // previous quotient bit in at the bottom; DIV1 then shifts T into the partial remainder in R2
    // and leaves the new quotient bit in T. The ROTCL behind the loop is needed to collect the
    // last quotient bit.
    std::vector<Case> cases;
    // Besides plain pairs there are two quotients of 0, one with a divisor that has its top bit
    // set and one with a divisor just 1 above the dividend. 0x10001 is a divisor wider than 16
    // bits and gives 0xDEAC.
    const uint32_t u32[][2] = {
        {100, 7}, {0xFFFFFFFF, 3}, {0x80000000, 0xFFFFFFFF}, {12345678, 12345679}, {0xDEADBEEF, 0x10001},
        {7, 1}};
    // The expected quotient comes from C's unsigned division, so a new pair needs no result worked
    // out by hand, but its divisor must not be 0.
    for (auto &p : u32)
        cases.push_back(
            {"unsigned 32/32", unsigned32, {reg(R1, p[0]), reg(R0, p[1])}, {reg(R1, p[0] / p[1])}});
    // The quotient has to fit 16 bits, which means that the upper half of the dividend must be
    // below the divisor: 0x1234 is below 0x4321, and the quotient is 0x456C. 0xFFFE0001 / 0xFFFF
    // reaches the largest quotient, 0xFFFF.
    const uint32_t u16[][2] = {{100, 7}, {0x12345678, 0x4321}, {0xFFFE0001, 0xFFFF}, {5, 9}};
    // SHLL16 lines the divisor up with the upper half of R1, so sixteen steps are enough, and
    // EXTU.W then drops the remainder left in the upper half.
    for (auto &p : u16)
        cases.push_back(
            {"unsigned 32/16", unsigned16, {reg(R1, p[0]), reg(R0, p[1])}, {reg(R1, p[0] / p[1])}});
    // C rounds towards zero, so -100 / 7 has to give -14 and not -15. The pair -32768, -1 must
    // stay out of this table: its quotient 32768 does not survive the closing EXTS.W.
    const int32_t s16[][2] = {{100, 7}, {-100, 7}, {100, -7}, {-100, -7}, {32767, -1}, {-32768, 3}, {6, 3}};
    // The casts give the registers the two's complement pattern: -14 is expected as 0xFFFFFFF2.
    for (auto &p : s16)
        cases.push_back({"signed 16/16",
                         signed16,
                         {reg(R1, uint32_t(p[0])), reg(R0, uint32_t(p[1]))},
                         {reg(R1, uint32_t(p[0] / p[1]))}});
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int. It
    // must not be paired with -1, as that division overflows in C.
    const int32_t s32[][2] = {{100, 7},         {-100, 7}, {100, -7}, {-100, -7}, {-2147483647 - 1, 2},
                              {2147483647, -3}, {-9, 3}};
    // A negative dividend is lowered by 1 before the steps, so -9 enters as -10, and the closing
    // ADDC adds the last T to the quotient. The exact division -9 / 3 = -3 would show an error of
    // one in this correction.
    for (auto &p : s32)
        cases.push_back({"signed 32/32",
                         signed32,
                         {reg(R1, uint32_t(p[0])), reg(R0, uint32_t(p[1]))},
                         {reg(R1, uint32_t(p[0] / p[1]))}});
    return cases;
}

// All 24 pairs run in this one test; they check the quotient, not the remainder or the cycles.
TEST(Sh2Instructions, DivisionSequences) { runCases(divisionCases()); }

// With S clear, MACH and MACL form one 64-bit sum, for MAC.W too: 0xFFFFFFFF + 1 carries into
// MACH, and 1 + (-1 * 2) = -1 fills both registers with ones. With S set (SR 0xF2), MAC.W keeps a
// 32-bit sum in MACL: 0x7FFFFFF0 + 0x100 stops at 0x7FFFFFFF, and 0x80000010 - 0x100 stops at
// 0x80000000. The 7 cycles of the first case are 1 for CLRMAC and 3 for each MAC.W.
TEST(Sh2Instructions, MultiplyAccumulate) {
    // MAC.L with S set limits the sum to 48 bits, sign-extended in MACH, so the bounds are
    // 0x00007FFF:FFFFFFFF and 0xFFFF8000:00000000, and both cases start 0x10 or less from a bound
    // and add or subtract 0x100. With the same register twice, the two operands come from
    // successive addresses, not from the same one: 2 * 3 = 6 with R1 moved by 4, and 3 * 5 = 15
    // with R1 moved by 8.
    runCases({
        {"MAC.W accumulates and advances both",
         "clrmac\nmac.w @r2+,@r1+\nmac.w @r2+,@r1+",
         {reg(R1, A), reg(R2, B), mem16(A, 0xFFFE), mem16(A + 2, 3), mem16(B, 5), mem16(B + 2, 7)},
         {reg(MACH, 0), reg(MACL, 11), reg(R1, A + 4), reg(R2, B + 4), cycles(7)}},
        {"MAC.W without S carries into MACH",
         "mac.w @r2+,@r1+",
         {reg(R1, A), reg(R2, B), mem16(A, 1), mem16(B, 1), reg(MACH, 0), reg(MACL, 0xFFFFFFFF)},
         {reg(MACH, 1), reg(MACL, 0)}},
        {"MAC.W without S, negative product",
         "mac.w @r2+,@r1+",
         {reg(R1, A), reg(R2, B), mem16(A, 0xFFFF), mem16(B, 2), reg(MACH, 0), reg(MACL, 1)},
         {reg(MACH, 0xFFFFFFFF), reg(MACL, 0xFFFFFFFF)}},
        {"MAC.W with S saturates upwards",
         "mac.w @r2+,@r1+",
         {reg(SR, 0xF2), reg(R1, A), reg(R2, B), mem16(A, 0x10), mem16(B, 0x10), reg(MACL, 0x7FFFFFF0)},
         {reg(MACL, 0x7FFFFFFF)}},
        {"MAC.W with S saturates downwards",
         "mac.w @r2+,@r1+",
         {reg(SR, 0xF2), reg(R1, A), reg(R2, B), mem16(A, 0xFFF0), mem16(B, 0x10), reg(MACL, 0x80000010)},
         {reg(MACL, 0x80000000)}},
        {"MAC.W with S inside the range",
         "mac.w @r2+,@r1+",
         {reg(SR, 0xF2), reg(R1, A), reg(R2, B), mem16(A, 0xFFFF), mem16(B, 3), reg(MACL, 1)},
         {reg(MACL, 0xFFFFFFFE)}},
        {"MAC.W with m == n reads two operands",
         "clrmac\nmac.w @r1+,@r1+",
         {reg(R1, A), mem16(A, 2), mem16(A + 2, 3)},
         {reg(MACL, 6), reg(R1, A + 4)}},
        {"MAC.L accumulates 64 bits",
         "clrmac\nmac.l @r2+,@r1+",
         {reg(R1, A), reg(R2, B), mem32(A, 0xFFFFFFFE), mem32(B, 0x40000000)},
         {reg(MACH, 0xFFFFFFFF), reg(MACL, 0x80000000), reg(R1, A + 4), reg(R2, B + 4)}},
        {"MAC.L with S saturates at 48 bits upwards",
         "mac.l @r2+,@r1+",
         {reg(SR, 0xF2), reg(R1, A), reg(R2, B), mem32(A, 0x10), mem32(B, 0x10), reg(MACH, 0x00007FFF),
          reg(MACL, 0xFFFFFFF0)},
         {reg(MACH, 0x00007FFF), reg(MACL, 0xFFFFFFFF)}},
        {"MAC.L with S saturates at 48 bits downwards",
         "mac.l @r2+,@r1+",
         {reg(SR, 0xF2), reg(R1, A), reg(R2, B), mem32(A, 0xFFFFFFF0), mem32(B, 0x10), reg(MACH, 0xFFFF8000),
          reg(MACL, 0x00000010)},
         {reg(MACH, 0xFFFF8000), reg(MACL, 0)}},
        {"MAC.L with m == n",
         "clrmac\nmac.l @r1+,@r1+",
         {reg(R1, A), mem32(A, 3), mem32(A + 4, 5)},
         {reg(MACL, 15), reg(MACH, 0), reg(R1, A + 8)}},
    });
}

// Logic immediates are zero-extended, unlike those of MOV and ADD: AND #0x0F clears the upper 24
// bits of R0, and OR #0x80 into 0 gives 0x80, not 0xFFFFFF80. TST #0xFF on 0x100 therefore sets T,
// since the one set bit lies above the immediate.
TEST(Sh2Instructions, Logic) {
    // The GBR forms read, change and write back one byte: 0xA5 becomes 0x80, 0xF5 and 0x5A, and
    // the byte beside it must stay 0. TST.B computes 0x5A & 0xA5 = 0 and must leave memory alone.
    // TAS.B sets T from the byte before it sets bit 7, so a 0 gives T = 1 and 0x80, and a 1 gives
    // T = 0 and 0x81.
    runCases({
        {"immediates zero-extend",
         "and #0x0F,r0\nmov r0,r1\nmov #0,r0\nor #0x80,r0\nmov r0,r2\nxor #0xFF,r0",
         {reg(R0, 0xFFFFFFFF)},
         {reg(R1, 0x0F), reg(R2, 0x80), reg(R0, 0x7F)}},
        {"TST #imm ignores the upper bits", "tst #0xFF,r0", {reg(R0, 0x100)}, {tbit(1)}},
        {"TST #imm", "tst #0x01,r0", {reg(R0, 0x101), tbit(1)}, {tbit(0)}},
        {"register logic",
         "and r1,r2\nor r1,r3\nxor r1,r4\nnot r1,r5\ntst r1,r6",
         {reg(R1, 0xF0F0F0F0), reg(R2, 0xFF00FF00), reg(R3, 0x0000000F), reg(R4, 0xFFFFFFFF),
          reg(R6, 0x0F0F0F0F)},
         {reg(R2, 0xF000F000), reg(R3, 0xF0F0F0FF), reg(R4, 0x0F0F0F0F), reg(R5, 0x0F0F0F0F), tbit(1)}},
        {"AND.B #imm,@(R0,GBR)",
         "and.b #0x80,@(r0,gbr)",
         {reg(GBR, A), reg(R0, 4), mem8(A + 4, 0xA5)},
         {mem8(A + 4, 0x80), cycles(3)}},
        {"OR.B #imm,@(R0,GBR)",
         "or.b #0x50,@(r0,gbr)",
         {reg(GBR, A), reg(R0, 4), mem8(A + 4, 0xA5)},
         {mem8(A + 4, 0xF5)}},
        {"XOR.B #imm,@(R0,GBR)",
         "xor.b #0xFF,@(r0,gbr)",
         {reg(GBR, A), reg(R0, 4), mem8(A + 4, 0xA5)},
         {mem8(A + 4, 0x5A), mem8(A + 5, 0)}},
        {"TST.B #imm,@(R0,GBR)",
         "tst.b #0x5A,@(r0,gbr)",
         {reg(GBR, A), reg(R0, 4), mem8(A + 4, 0xA5)},
         {tbit(1), mem8(A + 4, 0xA5), cycles(3)}},
        {"TAS.B of zero", "tas.b @r1", {reg(R1, A + 3)}, {tbit(1), mem8(A + 3, 0x80), cycles(4)}},
        {"TAS.B of non-zero",
         "tas.b @r1",
         {reg(R1, A + 3), mem8(A + 3, 1), tbit(1)},
         {tbit(0), mem8(A + 3, 0x81)}},
    });
}

// The shifts by 2, 8 and 16 must not touch T, hence the T set at the start and expected again
// after all six. The one-bit shifts and rotates put the bit that leaves the register into T.
TEST(Sh2Instructions, Shifts) {
    // ROTCL and ROTCR pass through T: 0x40000000 with T = 1 becomes 0x80000001. ROTL and ROTR feed
    // the leaving bit back in and ignore the old T, so ROTR turns 2 into 1 although T was set.
    // 0x80000001 separates SHAR, which gives 0xC0000000, from SHLR, which gives 0x40000000.
    runCases({
        {"SHLL2, SHLR2, SHLL8, SHLR8, SHLL16, SHLR16",
         "mov r1,r2\nshll2 r2\nmov r1,r3\nshlr2 r3\nmov r1,r4\nshll8 r4\nmov r1,r5\nshlr8 r5\n"
         "mov r1,r6\nshll16 r6\nmov r1,r7\nshlr16 r7",
         {reg(R1, 0x12345678), tbit(1)},
         {reg(R2, 0x48D159E0), reg(R3, 0x048D159E), reg(R4, 0x34567800), reg(R5, 0x00123456),
          reg(R6, 0x56780000), reg(R7, 0x00001234), tbit(1)}},
        {"ROTCR brings T in", "rotcr r1", {reg(R1, 1), tbit(1)}, {reg(R1, 0x80000000), tbit(1)}},
        {"ROTCL brings T in", "rotcl r1", {reg(R1, 0x80000000)}, {reg(R1, 0), tbit(1)}},
        {"ROTCL with T set", "rotcl r1", {reg(R1, 0x40000000), tbit(1)}, {reg(R1, 0x80000001), tbit(0)}},
        {"SHAR keeps the sign", "shar r1", {reg(R1, 0x80000001)}, {reg(R1, 0xC0000000), tbit(1)}},
        {"ROTL", "rotl r1", {reg(R1, 0x80000001)}, {reg(R1, 0x00000003), tbit(1)}},
        {"ROTR", "rotr r1", {reg(R1, 0x00000002), tbit(1)}, {reg(R1, 0x00000001), tbit(0)}},
        {"SHLL and SHAL",
         "shll r1\nmovt r3\nshal r2",
         {reg(R1, 0x80000001), reg(R2, 0x40000000)},
         {reg(R1, 2), reg(R3, 1), reg(R2, 0x80000000), tbit(0)}},
        {"SHLR", "shlr r1", {reg(R1, 0x80000001)}, {reg(R1, 0x40000000), tbit(1)}},
    });
}

// SR holds just the bits in 0x3F3, and that mask must apply to a load from a register and from
// memory alike. SR starts with its interrupt mask at 0xF0, so the push with T set stores 0xF1.
TEST(Sh2Instructions, SystemControl) {
    // The stack case pushes GBR and then PR and pops in reverse into other registers, so MACL gets
    // PR's 0x22 and VBR gets GBR's 0x11, with R15 back at kStackTop. Its 7 cycles are 2 for STC.L,
    // 1 each for STS.L and LDS.L, and 3 for LDC.L: the control registers cost more than MACH, MACL
    // and PR.
    runCases({
        {"LDC to SR masks to 0x3F3",
         "ldc r1,sr\nstc sr,r2",
         {reg(R1, 0xFFFFFFFF)},
         {reg(R2, 0x3F3), tbit(1)}},
        {"LDC.L @Rm+,SR masks, 3 cycles",
         "ldc.l @r1+,sr",
         {reg(R1, A), mem32(A, 0xFFFFFFFF)},
         {reg(SR, 0x3F3), reg(R1, A + 4), cycles(3)}},
        {"pushes and pops of control registers",
         "stc.l gbr,@-r15\nsts.l pr,@-r15\nlds.l @r15+,macl\nldc.l @r15+,vbr",
         {reg(GBR, 0x11), reg(PR, 0x22)},
         {reg(MACL, 0x22), reg(VBR, 0x11), reg(R15, kStackTop), mem32(kStackTop - 4, 0x11),
          mem32(kStackTop - 8, 0x22), cycles(7)}},
        {"STC.L SR and STS.L MACH/MACL",
         "stc.l sr,@-r15\nsts.l mach,@-r15\nsts.l macl,@-r15",
         {reg(MACH, 0xAA), reg(MACL, 0xBB), tbit(1)},
         {mem32(kStackTop - 4, 0xF1), mem32(kStackTop - 8, 0xAA), mem32(kStackTop - 12, 0xBB),
          reg(R15, kStackTop - 12), cycles(4)}},
        {"LDS.L @Rm+,MACH and PR; LDC.L GBR",
         "lds.l @r1+,mach\nlds.l @r1+,pr\nldc.l @r1+,gbr",
         {reg(R1, A), mem32(A, 1), mem32(A + 4, 2), mem32(A + 8, 3)},
         {reg(MACH, 1), reg(PR, 2), reg(GBR, 3), reg(R1, A + 12), cycles(5)}},
        {"register moves of control registers",
         "lds r1,mach\nlds r2,macl\nlds r3,pr\nldc r4,gbr\nldc r5,vbr\n"
         "sts mach,r6\nsts macl,r7\nsts pr,r8\nstc gbr,r9\nstc vbr,r10",
         {reg(R1, 1), reg(R2, 2), reg(R3, 3), reg(R4, 4), reg(R5, 5)},
         {reg(R6, 1), reg(R7, 2), reg(R8, 3), reg(R9, 4), reg(R10, 5)}},
        {"CLRMAC, SETT, CLRT, NOP",
         "clrmac\nsett\nnop\nmovt r1\nclrt",
         {reg(MACH, 1), reg(MACL, 2)},
         {reg(MACH, 0), reg(MACL, 0), reg(R1, 1), tbit(0), cycles(5)}},
    });
}

}  // namespace
}  // namespace sh2test
