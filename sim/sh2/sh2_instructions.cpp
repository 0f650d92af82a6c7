// Instruction handlers, the 65536-entry dispatch tables and the run loop,
// all three generated from the instruction list in sh2_instructions.def.
//
// A handler gets the address of its instruction as pc, so the PC it sees is
// pc + 4, and returns where execution goes on and the cycles it took. A delay
// slot runs with pc set to the branch target - 2, which gives PC-relative
// slot instructions the target + 2 the CPU uses there; the slot's own
// pc + 2 then lands on the target.

#include "sh2_core.h"

#include <cstdint>

namespace sim {
namespace sh2 {
namespace {

inline uint32_t &rn(Core &c, uint32_t op) { return c.regs.r[(op >> 8) & 15]; }
inline uint32_t &rm(Core &c, uint32_t op) { return c.regs.r[(op >> 4) & 15]; }
inline unsigned nIdx(uint32_t op) { return (op >> 8) & 15; }
inline unsigned mIdx(uint32_t op) { return (op >> 4) & 15; }
inline uint32_t sext8(uint32_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
}
inline uint32_t sext16(uint32_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
}
inline uint32_t sext12(uint32_t v) { return (v & 0xFFFu) - ((v & 0x800u) << 1); }
inline bool tBit(const Core &c) { return c.regs.sr & kSrT; }
inline void setT(Core &c, bool t) { c.regs.sr = (c.regs.sr & ~kSrT) | (t ? kSrT : 0); }
inline Step next(uint32_t pc, uint32_t cycles) { return Step{pc + 2, cycles}; }
// A fault: the PC stays at the instruction.
inline Step stay(uint32_t pc) { return Step{pc, 0}; }

template <unsigned Size>
inline uint32_t signExtend(uint32_t v) {
    return Size == 1 ? sext8(v) : Size == 2 ? sext16(v) : v;
}

// Runs the slot at branchPc + 2, then continues at target. The branch has
// done its own work already and takes branchCycles, which go on the Core's
// clock at once: the slot's accesses see the clock after them, and the
// returned cycles are the slot's own.
Step delaySlot(Core &c, uint32_t branchPc, uint32_t target, uint32_t branchCycles) {
    uint16_t branchOp = c.op;
    uint32_t slot = branchPc + 2;
    c.cycles += branchCycles;
    uint16_t op;
    uint32_t off = slot - c.fetchBase;
    c.inSlot = true;
    c.slotAddr = slot;
    c.branchPc = branchPc;
    c.regs.pc = branchPc;  // what the bus sees during the slot's accesses
    if (off < c.fetchLimit) {
        op = static_cast<uint16_t>(loadBig(c.fetchData + off, 2));
    } else if (!slowFetch(c, slot, op)) {
        c.inSlot = false;
        return Step{slot, 0};
    }
    c.op = op;
    if (c.slotIllegal[op]) {
        raiseFault(c, CpuFault::SlotIllegal, 0);
        c.inSlot = false;
        return Step{slot, 0};
    }
    if (c.hook) c.hook(c.hookUser, slot, op);
    ++c.instructions;
    // A load in the slot stalls the instruction at the target: the run loop
    // takes slotLoads after a delayed branch. The branch itself loads
    // nothing, so the slot never waits.
    c.slotLoads = c.opInfo[op].loads;
    Step s = c.handlers[op](c, op, target - 2);
    c.inSlot = false;
    if (c.fault != CpuFault::None) return Step{slot, 0};
    if (target & 1) {
        // The fetch from the odd target fails; report it at the branch.
        c.op = branchOp;
        c.regs.pc = branchPc;
        raiseFault(c, CpuFault::AddressError, target);
        return Step{branchPc, s.cycles};
    }
    return Step{target, s.cycles};
}

// ---- data transfer ----

Step movImm(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = sext8(op);
    return next(pc, 1);
}

Step movwPc(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v;
    if (!load<2>(c, pc, pc + 4 + (op & 0xFF) * 2, v)) return stay(pc);
    rn(c, op) = sext16(v);
    return next(pc, 1);
}

Step movlPc(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v;
    if (!load<4>(c, pc, ((pc + 4) & ~3u) + (op & 0xFF) * 4, v)) return stay(pc);
    rn(c, op) = v;
    return next(pc, 1);
}

Step movRR(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = rm(c, op);
    return next(pc, 1);
}

template <unsigned Size>
Step movStore(Core &c, uint32_t op, uint32_t pc) {  // MOV.x Rm,@Rn
    if (!store<Size>(c, pc, rn(c, op), rm(c, op))) return stay(pc);
    return next(pc, 1);
}

template <unsigned Size>
Step movLoad(Core &c, uint32_t op, uint32_t pc) {  // MOV.x @Rm,Rn
    uint32_t v;
    if (!load<Size>(c, pc, rm(c, op), v)) return stay(pc);
    rn(c, op) = signExtend<Size>(v);
    return next(pc, 1);
}

template <unsigned Size>
Step movPush(Core &c, uint32_t op, uint32_t pc) {  // MOV.x Rm,@-Rn: Rm is read before the decrement
    uint32_t v = rm(c, op);
    uint32_t a = rn(c, op) - Size;
    if (!store<Size>(c, pc, a, v)) return stay(pc);
    rn(c, op) = a;
    return next(pc, 1);
}

template <unsigned Size>
Step movPop(Core &c, uint32_t op, uint32_t pc) {  // MOV.x @Rm+,Rn: with m == n the load wins
    uint32_t v;
    if (!load<Size>(c, pc, rm(c, op), v)) return stay(pc);
    if (nIdx(op) != mIdx(op)) rm(c, op) += Size;
    rn(c, op) = signExtend<Size>(v);
    return next(pc, 1);
}

Step movbStoreDisp(Core &c, uint32_t op, uint32_t pc) {  // MOV.B R0,@(disp,Rn), n in bits 7-4
    if (!store<1>(c, pc, rm(c, op) + (op & 15), c.regs.r[0])) return stay(pc);
    return next(pc, 1);
}
Step movwStoreDisp(Core &c, uint32_t op, uint32_t pc) {
    if (!store<2>(c, pc, rm(c, op) + (op & 15) * 2, c.regs.r[0])) return stay(pc);
    return next(pc, 1);
}
Step movlStoreDisp(Core &c, uint32_t op, uint32_t pc) {  // MOV.L Rm,@(disp,Rn)
    if (!store<4>(c, pc, rn(c, op) + (op & 15) * 4, rm(c, op))) return stay(pc);
    return next(pc, 1);
}
Step movbLoadDisp(Core &c, uint32_t op, uint32_t pc) {  // MOV.B @(disp,Rm),R0
    uint32_t v;
    if (!load<1>(c, pc, rm(c, op) + (op & 15), v)) return stay(pc);
    c.regs.r[0] = sext8(v);
    return next(pc, 1);
}
Step movwLoadDisp(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v;
    if (!load<2>(c, pc, rm(c, op) + (op & 15) * 2, v)) return stay(pc);
    c.regs.r[0] = sext16(v);
    return next(pc, 1);
}
Step movlLoadDisp(Core &c, uint32_t op, uint32_t pc) {  // MOV.L @(disp,Rm),Rn
    uint32_t v;
    if (!load<4>(c, pc, rm(c, op) + (op & 15) * 4, v)) return stay(pc);
    rn(c, op) = v;
    return next(pc, 1);
}

template <unsigned Size>
Step movStoreR0(Core &c, uint32_t op, uint32_t pc) {  // MOV.x Rm,@(R0,Rn)
    if (!store<Size>(c, pc, c.regs.r[0] + rn(c, op), rm(c, op))) return stay(pc);
    return next(pc, 1);
}
template <unsigned Size>
Step movLoadR0(Core &c, uint32_t op, uint32_t pc) {  // MOV.x @(R0,Rm),Rn
    uint32_t v;
    if (!load<Size>(c, pc, c.regs.r[0] + rm(c, op), v)) return stay(pc);
    rn(c, op) = signExtend<Size>(v);
    return next(pc, 1);
}

template <unsigned Size>
Step movStoreGbr(Core &c, uint32_t op, uint32_t pc) {
    if (!store<Size>(c, pc, c.regs.gbr + (op & 0xFF) * Size, c.regs.r[0])) return stay(pc);
    return next(pc, 1);
}
template <unsigned Size>
Step movLoadGbr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v;
    if (!load<Size>(c, pc, c.regs.gbr + (op & 0xFF) * Size, v)) return stay(pc);
    c.regs.r[0] = signExtend<Size>(v);
    return next(pc, 1);
}

Step mova(Core &c, uint32_t op, uint32_t pc) {
    c.regs.r[0] = ((pc + 4) & ~3u) + (op & 0xFF) * 4;
    return next(pc, 1);
}
Step movt(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = c.regs.sr & kSrT;
    return next(pc, 1);
}
Step swapB(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rm(c, op);
    rn(c, op) = (v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
    return next(pc, 1);
}
Step swapW(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rm(c, op);
    rn(c, op) = (v << 16) | (v >> 16);
    return next(pc, 1);
}
Step xtrct(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = (rm(c, op) << 16) | (rn(c, op) >> 16);
    return next(pc, 1);
}

// ---- arithmetic ----

Step add(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) += rm(c, op);
    return next(pc, 1);
}
Step addImm(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) += sext8(op);
    return next(pc, 1);
}
Step addc(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a = rn(c, op), b = rm(c, op);
    uint32_t sum = a + b;
    uint32_t r = sum + (c.regs.sr & kSrT);
    setT(c, sum < a || r < sum);
    rn(c, op) = r;
    return next(pc, 1);
}
Step addv(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a = rn(c, op), b = rm(c, op), r = a + b;
    setT(c, ((a ^ r) & (b ^ r)) >> 31);
    rn(c, op) = r;
    return next(pc, 1);
}
Step cmpEqImm(Core &c, uint32_t op, uint32_t pc) {
    setT(c, c.regs.r[0] == sext8(op));
    return next(pc, 1);
}
Step cmpEq(Core &c, uint32_t op, uint32_t pc) {
    setT(c, rn(c, op) == rm(c, op));
    return next(pc, 1);
}
Step cmpHs(Core &c, uint32_t op, uint32_t pc) {
    setT(c, rn(c, op) >= rm(c, op));
    return next(pc, 1);
}
Step cmpGe(Core &c, uint32_t op, uint32_t pc) {
    setT(c, int32_t(rn(c, op)) >= int32_t(rm(c, op)));
    return next(pc, 1);
}
Step cmpHi(Core &c, uint32_t op, uint32_t pc) {
    setT(c, rn(c, op) > rm(c, op));
    return next(pc, 1);
}
Step cmpGt(Core &c, uint32_t op, uint32_t pc) {
    setT(c, int32_t(rn(c, op)) > int32_t(rm(c, op)));
    return next(pc, 1);
}
Step cmpPl(Core &c, uint32_t op, uint32_t pc) {
    setT(c, int32_t(rn(c, op)) > 0);
    return next(pc, 1);
}
Step cmpPz(Core &c, uint32_t op, uint32_t pc) {
    setT(c, int32_t(rn(c, op)) >= 0);
    return next(pc, 1);
}
Step cmpStr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t t = rn(c, op) ^ rm(c, op);
    setT(c, !(t & 0xFF000000u) || !(t & 0x00FF0000u) || !(t & 0x0000FF00u) || !(t & 0xFFu));
    return next(pc, 1);
}

Step div1(Core &c, uint32_t op, uint32_t pc) {
    uint32_t &n = rn(c, op);
    uint32_t sr = c.regs.sr;
    bool oldQ = sr & kSrQ;
    bool m = sr & kSrM;
    bool q = n >> 31;
    uint32_t shifted = (n << 1) | (sr & kSrT);
    // Rn is shifted first and Rm read after it: DIV1 Rn,Rn adds or
    // subtracts the shifted value.
    n = shifted;
    uint32_t divisor = rm(c, op);
    bool carry;
    if (oldQ == m) {
        n = shifted - divisor;
        carry = n > shifted;  // borrow
    } else {
        n = shifted + divisor;
        carry = n < shifted;
    }
    q = q ^ m ^ carry;
    sr &= ~(kSrQ | kSrT);
    if (q) sr |= kSrQ;
    if (q == m) sr |= kSrT;
    c.regs.sr = sr;
    return next(pc, 1);
}
Step div0s(Core &c, uint32_t op, uint32_t pc) {
    bool q = rn(c, op) >> 31, m = rm(c, op) >> 31;
    uint32_t sr = c.regs.sr & ~(kSrQ | kSrM | kSrT);
    if (q) sr |= kSrQ;
    if (m) sr |= kSrM;
    if (q != m) sr |= kSrT;
    c.regs.sr = sr;
    return next(pc, 1);
}
Step div0u(Core &c, uint32_t, uint32_t pc) {
    c.regs.sr &= ~(kSrQ | kSrM | kSrT);
    return next(pc, 1);
}

Step dmuls(Core &c, uint32_t op, uint32_t pc) {
    int64_t p = int64_t(int32_t(rn(c, op))) * int64_t(int32_t(rm(c, op)));
    c.regs.mach = uint32_t(uint64_t(p) >> 32);
    c.regs.macl = uint32_t(uint64_t(p));
    return next(pc, 2);
}
Step dmulu(Core &c, uint32_t op, uint32_t pc) {
    uint64_t p = uint64_t(rn(c, op)) * uint64_t(rm(c, op));
    c.regs.mach = uint32_t(p >> 32);
    c.regs.macl = uint32_t(p);
    return next(pc, 2);
}
Step dt(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = --rn(c, op);
    setT(c, v == 0);
    return next(pc, 1);
}
Step extsB(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = sext8(rm(c, op));
    return next(pc, 1);
}
Step extsW(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = sext16(rm(c, op));
    return next(pc, 1);
}
Step extuB(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = rm(c, op) & 0xFF;
    return next(pc, 1);
}
Step extuW(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = rm(c, op) & 0xFFFF;
    return next(pc, 1);
}

// MAC.x @Rm+,@Rn+ reads @Rn first; with n == m the second operand is the
// next one and the register advances twice.
template <unsigned Size>
bool macOperands(Core &c, uint32_t op, uint32_t pc, uint32_t &a, uint32_t &b) {
    uint32_t addrN = rn(c, op);
    uint32_t addrM = nIdx(op) == mIdx(op) ? addrN + Size : rm(c, op);
    if (!load<Size>(c, pc, addrN, a) || !load<Size>(c, pc, addrM, b)) return false;
    rn(c, op) += Size;
    rm(c, op) += Size;
    return true;
}

Step macW(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a, b;
    if (!macOperands<2>(c, op, pc, a, b)) return stay(pc);
    int64_t product = int64_t(int16_t(a)) * int64_t(int16_t(b));
    if (c.regs.sr & kSrS) {
        // 32-bit saturating accumulate in MACL; MACH bit 0 marks an overflow.
        int64_t sum = int64_t(int32_t(c.regs.macl)) + product;
        if (sum > 0x7FFFFFFF) {
            c.regs.macl = 0x7FFFFFFF;
            c.regs.mach |= 1;
        } else if (sum < -0x80000000LL) {
            c.regs.macl = 0x80000000u;
            c.regs.mach |= 1;
        } else {
            c.regs.macl = uint32_t(sum);
        }
    } else {
        uint64_t mac = (uint64_t(c.regs.mach) << 32) | c.regs.macl;
        mac += uint64_t(product);
        c.regs.mach = uint32_t(mac >> 32);
        c.regs.macl = uint32_t(mac);
    }
    return next(pc, 3);
}

Step macL(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a, b;
    if (!macOperands<4>(c, op, pc, a, b)) return stay(pc);
    int64_t product = int64_t(int32_t(a)) * int64_t(int32_t(b));
    int64_t mac = int64_t((uint64_t(c.regs.mach) << 32) | c.regs.macl);
    int64_t sum;
    if (c.regs.sr & kSrS) {
        // 48-bit saturating accumulate.
        constexpr int64_t kMax = 0x00007FFFFFFFFFFFLL;
        constexpr int64_t kMin = -0x0000800000000000LL;
        __int128 wide = __int128(mac) + product;
        sum = wide > kMax ? kMax : wide < kMin ? kMin : int64_t(wide);
    } else {
        sum = int64_t(uint64_t(mac) + uint64_t(product));
    }
    c.regs.mach = uint32_t(uint64_t(sum) >> 32);
    c.regs.macl = uint32_t(uint64_t(sum));
    return next(pc, 3);
}

Step mulL(Core &c, uint32_t op, uint32_t pc) {
    c.regs.macl = rn(c, op) * rm(c, op);
    return next(pc, 2);
}
Step mulsW(Core &c, uint32_t op, uint32_t pc) {
    c.regs.macl = uint32_t(int32_t(int16_t(rn(c, op))) * int32_t(int16_t(rm(c, op))));
    return next(pc, 1);
}
Step muluW(Core &c, uint32_t op, uint32_t pc) {
    c.regs.macl = (rn(c, op) & 0xFFFF) * (rm(c, op) & 0xFFFF);
    return next(pc, 1);
}
Step neg(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = 0u - rm(c, op);
    return next(pc, 1);
}
Step negc(Core &c, uint32_t op, uint32_t pc) {
    uint32_t t = 0u - rm(c, op);
    uint32_t r = t - (c.regs.sr & kSrT);
    setT(c, t != 0 || r > t);
    rn(c, op) = r;
    return next(pc, 1);
}
Step sub(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) -= rm(c, op);
    return next(pc, 1);
}
Step subc(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a = rn(c, op), b = rm(c, op);
    uint32_t diff = a - b;
    uint32_t r = diff - (c.regs.sr & kSrT);
    setT(c, diff > a || r > diff);
    rn(c, op) = r;
    return next(pc, 1);
}
Step subv(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a = rn(c, op), b = rm(c, op), r = a - b;
    setT(c, ((a ^ b) & (a ^ r)) >> 31);
    rn(c, op) = r;
    return next(pc, 1);
}

// ---- logic ----

Step andRR(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) &= rm(c, op);
    return next(pc, 1);
}
Step andImm(Core &c, uint32_t op, uint32_t pc) {
    c.regs.r[0] &= op & 0xFF;
    return next(pc, 1);
}
Step notRR(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) = ~rm(c, op);
    return next(pc, 1);
}
Step orRR(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) |= rm(c, op);
    return next(pc, 1);
}
Step orImm(Core &c, uint32_t op, uint32_t pc) {
    c.regs.r[0] |= op & 0xFF;
    return next(pc, 1);
}
Step tstRR(Core &c, uint32_t op, uint32_t pc) {
    setT(c, (rn(c, op) & rm(c, op)) == 0);
    return next(pc, 1);
}
Step tstImm(Core &c, uint32_t op, uint32_t pc) {
    setT(c, (c.regs.r[0] & op & 0xFF) == 0);
    return next(pc, 1);
}
Step xorRR(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) ^= rm(c, op);
    return next(pc, 1);
}
Step xorImm(Core &c, uint32_t op, uint32_t pc) {
    c.regs.r[0] ^= op & 0xFF;
    return next(pc, 1);
}

enum class ByteOp { And, Or, Xor, Tst };
template <ByteOp Kind>
Step byteGbr(Core &c, uint32_t op, uint32_t pc) {  // .B #imm,@(R0,GBR)
    uint32_t a = c.regs.gbr + c.regs.r[0];
    uint32_t v;
    if (!load<1>(c, pc, a, v)) return stay(pc);
    uint32_t imm = op & 0xFF;
    if (Kind == ByteOp::Tst) {
        setT(c, (v & imm) == 0);
    } else {
        uint32_t r = Kind == ByteOp::And ? (v & imm) : Kind == ByteOp::Or ? (v | imm) : (v ^ imm);
        if (!store<1>(c, pc, a, r)) return stay(pc);
    }
    return next(pc, 3);
}
Step tas(Core &c, uint32_t op, uint32_t pc) {
    uint32_t a = rn(c, op);
    uint32_t v;
    if (!load<1>(c, pc, a, v)) return stay(pc);
    if (!store<1>(c, pc, a, v | 0x80)) return stay(pc);
    setT(c, v == 0);
    return next(pc, 4);
}

// ---- shifts ----

Step rotl(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    setT(c, v >> 31);
    rn(c, op) = (v << 1) | (v >> 31);
    return next(pc, 1);
}
Step rotr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    setT(c, v & 1);
    rn(c, op) = (v >> 1) | (v << 31);
    return next(pc, 1);
}
Step rotcl(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    uint32_t t = c.regs.sr & kSrT;
    setT(c, v >> 31);
    rn(c, op) = (v << 1) | t;
    return next(pc, 1);
}
Step rotcr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    uint32_t t = c.regs.sr & kSrT;
    setT(c, v & 1);
    rn(c, op) = (v >> 1) | (t << 31);
    return next(pc, 1);
}
Step shll(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    setT(c, v >> 31);
    rn(c, op) = v << 1;
    return next(pc, 1);
}
Step shar(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    setT(c, v & 1);
    rn(c, op) = uint32_t(int32_t(v) >> 1);
    return next(pc, 1);
}
Step shlr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t v = rn(c, op);
    setT(c, v & 1);
    rn(c, op) = v >> 1;
    return next(pc, 1);
}
template <unsigned Bits>
Step shllN(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) <<= Bits;
    return next(pc, 1);
}
template <unsigned Bits>
Step shlrN(Core &c, uint32_t op, uint32_t pc) {
    rn(c, op) >>= Bits;
    return next(pc, 1);
}

// ---- branches ----

template <bool OnT>
Step branchCond(Core &c, uint32_t op, uint32_t pc) {  // BT / BF: not delayed
    if (tBit(c) == OnT) return Step{pc + 4 + sext8(op) * 2, 3};
    return next(pc, 1);
}
template <bool OnT>
Step branchCondDelayed(Core &c, uint32_t op, uint32_t pc) {  // BT/S / BF/S
    if (tBit(c) == OnT) return delaySlot(c, pc, pc + 4 + sext8(op) * 2, 2);
    return next(pc, 1);
}
Step bra(Core &c, uint32_t op, uint32_t pc) { return delaySlot(c, pc, pc + 4 + sext12(op) * 2, 2); }
Step bsr(Core &c, uint32_t op, uint32_t pc) {
    c.regs.pr = pc + 4;
    return delaySlot(c, pc, pc + 4 + sext12(op) * 2, 2);
}
Step braf(Core &c, uint32_t op, uint32_t pc) { return delaySlot(c, pc, pc + 4 + rn(c, op), 2); }
Step bsrf(Core &c, uint32_t op, uint32_t pc) {
    uint32_t target = pc + 4 + rn(c, op);
    c.regs.pr = pc + 4;
    return delaySlot(c, pc, target, 2);
}
Step jmp(Core &c, uint32_t op, uint32_t pc) { return delaySlot(c, pc, rn(c, op), 2); }
Step jsr(Core &c, uint32_t op, uint32_t pc) {
    uint32_t target = rn(c, op);
    c.regs.pr = pc + 4;
    return delaySlot(c, pc, target, 2);
}
Step rts(Core &c, uint32_t, uint32_t pc) { return delaySlot(c, pc, c.regs.pr, 2); }
Step rte(Core &c, uint32_t, uint32_t pc) {
    uint32_t sp = c.regs.r[15];
    uint32_t target, sr;
    if (!load<4>(c, pc, sp, target) || !load<4>(c, pc, sp + 4, sr)) return stay(pc);
    c.regs.r[15] = sp + 8;
    c.regs.sr = sr & kSrWritable;
    return delaySlot(c, pc, target, 4);
}

// ---- system control ----

Step clrmac(Core &c, uint32_t, uint32_t pc) {
    c.regs.mach = c.regs.macl = 0;
    return next(pc, 1);
}
Step clrt(Core &c, uint32_t, uint32_t pc) {
    c.regs.sr &= ~kSrT;
    return next(pc, 1);
}
Step sett(Core &c, uint32_t, uint32_t pc) {
    c.regs.sr |= kSrT;
    return next(pc, 1);
}
Step nop(Core &, uint32_t, uint32_t pc) { return next(pc, 1); }

enum class Ctl { Sr, Gbr, Vbr, Mach, Macl, Pr };
inline uint32_t &control(Core &c, Ctl which) {
    switch (which) {
    case Ctl::Sr: return c.regs.sr;
    case Ctl::Gbr: return c.regs.gbr;
    case Ctl::Vbr: return c.regs.vbr;
    case Ctl::Mach: return c.regs.mach;
    case Ctl::Macl: return c.regs.macl;
    case Ctl::Pr: break;
    }
    return c.regs.pr;
}
inline uint32_t writeMask(Ctl which) { return which == Ctl::Sr ? kSrWritable : 0xFFFFFFFFu; }

template <Ctl Which, unsigned Cycles>
Step loadControl(Core &c, uint32_t op, uint32_t pc) {  // LDC / LDS Rm,x (m in bits 11-8)
    control(c, Which) = rn(c, op) & writeMask(Which);
    return next(pc, Cycles);
}
template <Ctl Which, unsigned Cycles>
Step popControl(Core &c, uint32_t op, uint32_t pc) {  // LDC.L / LDS.L @Rm+,x
    uint32_t v;
    if (!load<4>(c, pc, rn(c, op), v)) return stay(pc);
    rn(c, op) += 4;
    control(c, Which) = v & writeMask(Which);
    return next(pc, Cycles);
}
template <Ctl Which>
Step storeControl(Core &c, uint32_t op, uint32_t pc) {  // STC / STS x,Rn
    rn(c, op) = control(c, Which);
    return next(pc, 1);
}
template <Ctl Which, unsigned Cycles>
Step pushControl(Core &c, uint32_t op, uint32_t pc) {  // STC.L / STS.L x,@-Rn
    uint32_t a = rn(c, op) - 4;
    if (!store<4>(c, pc, a, control(c, Which))) return stay(pc);
    rn(c, op) = a;
    return next(pc, Cycles);
}

Step stopWith(Core &c, CpuFault fault, uint32_t pc) {
    if (!c.inSlot) c.regs.pc = pc;
    raiseFault(c, fault, 0);
    return stay(pc);
}
Step sleep(Core &c, uint32_t, uint32_t pc) { return stopWith(c, CpuFault::Sleep, pc); }
Step trapa(Core &c, uint32_t, uint32_t pc) { return stopWith(c, CpuFault::Trap, pc); }
Step illegal(Core &c, uint32_t, uint32_t pc) { return stopWith(c, CpuFault::IllegalInstruction, pc); }

// ---- decoding ----

// The instruction list's columns.
enum Operand : uint8_t { None = 0, Rn = 1, Rm = 2, R0 = 4, R15 = 8 };
enum class Epilogue : uint8_t { MOVES_SP, KEEPS_SP, BRANCH, DELAYED };

// Each instruction's place in the list, which is its label's in the run loop.
enum class Id : uint8_t {
#define X(label, ...) label,
#define ALIAS(...)
#include "sh2_instructions.def"
#undef X
#undef ALIAS
    illegal,  // every opcode that no pattern matches
};
constexpr unsigned kHandlerCount = unsigned(Id::illegal) + 1;
static_assert(kHandlerCount <= 256, "handler index is a byte");

// An opcode pattern such as "0110nnnnmmmm0011": the fixed bits and the
// position of the register fields.
struct Pattern {
    uint16_t mask = 0, match = 0;
    uint8_t nShift = 0, mShift = 0;
    bool hasN = false, hasM = false;
    bool wellFormed = true;
};

constexpr Pattern parsePattern(const char (&text)[17]) {
    Pattern p;
    for (unsigned i = 0; i < 16; ++i) {
        const char ch = text[i];
        const unsigned bit = 15 - i;
        if (ch == '0' || ch == '1') {
            p.mask = static_cast<uint16_t>(p.mask | (1u << bit));
            if (ch == '1') p.match = static_cast<uint16_t>(p.match | (1u << bit));
        } else if (ch == 'n' || ch == 'm') {
            // A register field fills a nibble.
            for (unsigned k = i & ~3u; k < (i & ~3u) + 4; ++k)
                if (text[k] != ch) p.wellFormed = false;
            if (ch == 'n') p.hasN = true, p.nShift = static_cast<uint8_t>(bit & ~3u);
            if (ch == 'm') p.hasM = true, p.mShift = static_cast<uint8_t>(bit & ~3u);
        } else if (ch != 'd' && ch != 'i') {
            p.wellFormed = false;
        }
    }
    return p;
}

struct Instruction {
    Id id;
    Handler handler;
    Pattern pattern;
    Epilogue epilogue;
    uint8_t reads, loads;  // Operand bits
};

constexpr Instruction instruction(Id id, Handler handler, const char (&pattern)[17], Epilogue epilogue,
                                  unsigned reads, unsigned loads) {
    return Instruction{id,
                       handler,
                       parsePattern(pattern),
                       epilogue,
                       static_cast<uint8_t>(reads),
                       static_cast<uint8_t>(loads)};
}

constexpr Instruction kInstructions[] = {
#define X(label, handler, epilogue, pattern, reads, loads) \
    instruction(Id::label, handler, pattern, Epilogue::epilogue, reads, loads),
#define ALIAS(...)
#include "sh2_instructions.def"
#undef X
#undef ALIAS
};
static_assert(sizeof kInstructions / sizeof kInstructions[0] == kHandlerCount - 1, "one line an instruction");

struct Alias {
    Id id;
    Pattern pattern;
};
constexpr Alias kAliases[] = {
#define X(...)
#define ALIAS(label, pattern) Alias{Id::label, parsePattern(pattern)},
#include "sh2_instructions.def"
#undef X
#undef ALIAS
};

constexpr bool overlap(const Pattern &a, const Pattern &b) {
    return ((a.match ^ b.match) & a.mask & b.mask) == 0;
}

// The list's own rules, checked when it is compiled.
constexpr bool listIsSound() {
    constexpr unsigned count = sizeof kInstructions / sizeof kInstructions[0];
    constexpr unsigned aliases = sizeof kAliases / sizeof kAliases[0];
    Pattern all[count + aliases] = {};
    for (unsigned i = 0; i < count; ++i) {
        const Instruction &ins = kInstructions[i];
        const Pattern &p = ins.pattern;
        if (unsigned(ins.id) != i || !p.wellFormed) return false;
        // An operand that is read or loaded through a field needs that field.
        if (((ins.reads | ins.loads) & Rn) && !p.hasN) return false;
        if (((ins.reads | ins.loads) & Rm) && !p.hasM) return false;
        all[i] = p;
    }
    for (unsigned i = 0; i < aliases; ++i) {
        const Pattern &p = kAliases[i].pattern;
        const Pattern &of = kInstructions[unsigned(kAliases[i].id)].pattern;
        // An alias has the fields of its instruction in the same places.
        if (!p.wellFormed || p.hasN != of.hasN || p.hasM != of.hasM || p.nShift != of.nShift ||
            p.mShift != of.mShift)
            return false;
        all[count + i] = p;
    }
    for (unsigned i = 0; i < count + aliases; ++i)
        for (unsigned j = i + 1; j < count + aliases; ++j)
            if (overlap(all[i], all[j])) return false;
    return true;
}
static_assert(
    listIsSound(),
    "sh2_instructions.def: a malformed pattern, a missing field or two patterns that share an opcode");

// General registers of the instruction at op named by an Operand set.
uint16_t registers(unsigned operands, const Pattern &p, uint32_t op) {
    uint16_t set = 0;
    if (operands & Rn) set |= uint16_t(1u << ((op >> p.nShift) & 15));
    if (operands & Rm) set |= uint16_t(1u << ((op >> p.mShift) & 15));
    if (operands & R0) set |= 1u;
    if (operands & R15) set |= 1u << 15;
    return set;
}

struct Tables {
    Handler handlers[65536];
    uint8_t slotIllegal[65536];
    uint8_t legal[65536];
    OpInfo info[65536];

    Tables() {
        for (uint32_t op = 0; op < 65536; ++op) {
            handlers[op] = illegal;
            slotIllegal[op] = 1;
            legal[op] = 0;
            info[op] = OpInfo{0, 0, static_cast<uint8_t>(Id::illegal)};
        }
        for (const Instruction &ins : kInstructions) add(ins, ins.pattern);
        for (const Alias &alias : kAliases) add(kInstructions[unsigned(alias.id)], alias.pattern);
    }

    // Every opcode that matches the pattern: the fixed bits with each value
    // of the others.
    void add(const Instruction &ins, const Pattern &p) {
        const uint32_t free = ~uint32_t(p.mask) & 0xFFFF;
        for (uint32_t rest = free;; rest = (rest - 1) & free) {
            const uint32_t op = p.match | rest;
            const bool branches = ins.epilogue == Epilogue::BRANCH || ins.epilogue == Epilogue::DELAYED;
            handlers[op] = ins.handler;
            legal[op] = 1;
            slotIllegal[op] = branches;
            // A delayed branch hands on what its slot loaded.
            info[op] = OpInfo{registers(ins.reads, p, op),
                              ins.epilogue == Epilogue::DELAYED ? kLoadsOfSlot : registers(ins.loads, p, op),
                              static_cast<uint8_t>(ins.id)};
            if (rest == 0) break;
        }
    }
};

// Built when the library is loaded: the run loop reaches the tables at a
// fixed address. (No CPU may run before static initialisation is done.)
const Tables gTables;
const Tables &tables() { return gTables; }

// Runs instructions while the clock is below the run's limit (one at most
// when Single). The PC, the clock and the pending loads live in locals; the
// Core gets the clock before every instruction and the PC before anything
// that reaches the bus or stops the CPU, for the bus and for fault reports. Cycles the bus adds (addCycles)
// clear c.limit like a stop request does, so that the loop tests one condition per instruction, and are taken
// over here.
//
// Each instruction in the list has its label here, where the compiler inlines
// its handler, and its own copy of the dispatch that follows it (a computed
// goto), so that the host CPU predicts the next handler from the one before.
template <bool Traced, bool Single>
void runLoop(Core &c) {
    static void *const kLabels[] = {
#define X(label, ...) &&h_##label,
#define ALIAS(...)
#include "sh2_instructions.def"
#undef X
#undef ALIAS
        &&h_illegal,
        &&byPointer,
    };
    static_assert(sizeof kLabels / sizeof kLabels[0] == kHandlerCount + 1, "one label per handler");
    uint32_t pc = c.regs.pc;
    uint64_t cycles = c.cycles;
    uint64_t instructions = 0;
    uint32_t pending = c.pendingLoads;
    uint32_t op = 0;
    unsigned handler = 0;
    Step next{};
    c.skipped = 0;

#define SH2_BEGIN                                                                 \
    if (__builtin_expect(cycles >= c.limit, 0)) goto limitReached;                \
    if (__builtin_expect(pc - c.fetchBase >= c.fetchLimit, 0)) goto fetchOutside; \
    op = loadBig(c.fetchData + (pc - c.fetchBase), 2);                            \
    SH2_DECODE

#define SH2_DECODE                                                 \
    c.op = static_cast<uint16_t>(op);                              \
    if (Traced) c.hook(c.hookUser, pc, static_cast<uint16_t>(op)); \
    if (pending & gTables.info[op].reads) {                        \
        ++cycles;                                                  \
        ++c.loadStalls;                                            \
    }                                                              \
    c.cycles = cycles;                                             \
    pending = gTables.info[op].loads;                              \
    handler = gTables.info[op].handler;                            \
    goto *kLabels[handler];

// The epilogues, named as in the instruction list.
// After a delayed branch: what its slot loaded, and R15, which the slot or
// the branch (RTE) may have moved.
#define SH2_DELAYED                \
    if (pending == kLoadsOfSlot) { \
        pending = c.slotLoads;     \
        c.slotLoads = 0;           \
    }                              \
    SH2_MOVES_SP

#define SH2_MOVES_SP                                          \
    if (c.regs.r[15] < c.lowestSp) c.lowestSp = c.regs.r[15]; \
    SH2_KEEPS_SP

// After a handler that writes no general register but R0.
// The Core's clock holds the instruction's start plus what its accesses
// added (memory waits, the bus's cycles, a delayed branch's own).
#define SH2_KEEPS_SP                 \
    pc = next.pc;                    \
    cycles = c.cycles + next.cycles; \
    ++instructions;                  \
    if (Single) goto out;

#define SH2_BRANCH SH2_KEEPS_SP

    // clang-format off
top:
    SH2_BEGIN
    // Each instruction: its label, its handler, the epilogue its kind needs and
    // the next dispatch.
#define X(label, handler, epilogue, ...) h_##label: next = handler(c, op, pc); SH2_##epilogue SH2_BEGIN
#define ALIAS(...)
#include "sh2_instructions.def"
#undef X
#undef ALIAS
    h_illegal: next = illegal(c, op, pc); SH2_KEEPS_SP SH2_BEGIN
    // No opcode selects this label, since every one decodes to a label of its
    // own. It stays: without it the compiler assigns the dispatch's registers
    // differently, and the loop runs 0.2 to 1.4 % more host instructions.
    byPointer: next = gTables.handlers[op](c, op, pc); SH2_DELAYED SH2_BEGIN

limitReached:
    if (!c.skipped) goto out;
    // clang-format on
    c.skipped = 0;  // already on the clock
    if (c.stopRequested || c.fault != CpuFault::None) goto out;
    c.limit = c.runLimit;
    goto top;

fetchOutside:
    c.regs.pc = pc;
    {
        uint16_t fetched = 0;
        if (!slowFetch(c, pc, fetched)) goto out;
        op = fetched;
    }
    SH2_DECODE

out:
#undef SH2_BEGIN
#undef SH2_DECODE
#undef SH2_DELAYED
#undef SH2_MOVES_SP
#undef SH2_KEEPS_SP
#undef SH2_BRANCH
    if (Single) c.skipped = 0;
    if (c.fault != CpuFault::None) pending = 0;
    c.regs.pc = pc;
    c.cycles = cycles;
    c.instructions += instructions;
    c.pendingLoads = static_cast<uint16_t>(pending);
}

}  // namespace

const Handler *handlerTable() { return tables().handlers; }
const uint8_t *slotIllegalTable() { return tables().slotIllegal; }
const OpInfo *opInfoTable() { return tables().info; }

bool isLegalOpcode(uint16_t op) { return tables().legal[op]; }

void runInstructions(Core &c, bool single) {
    if (c.hook) {
        if (single)
            runLoop<true, true>(c);
        else
            runLoop<true, false>(c);
    } else {
        if (single)
            runLoop<false, true>(c);
        else
            runLoop<false, false>(c);
    }
}

}  // namespace sh2
}  // namespace sim
