// Instruction handlers and the 65536-entry dispatch table.
//
// While a handler runs, regs.pc holds the address of its instruction, so the
// PC an instruction sees is regs.pc + 4. A delay slot runs with regs.pc set to
// the branch target - 2, which gives PC-relative slot instructions the
// target + 2 the CPU uses there; the slot's own pc += 2 then lands on the
// target.

#include "sh2_core.h"

#include <cstdint>

namespace sim {
namespace sh2 {
namespace {

inline uint32_t &rn(Core &c, uint32_t op) { return c.regs.r[(op >> 8) & 15]; }
inline uint32_t &rm(Core &c, uint32_t op) { return c.regs.r[(op >> 4) & 15]; }
inline unsigned nIdx(uint32_t op) { return (op >> 8) & 15; }
inline unsigned mIdx(uint32_t op) { return (op >> 4) & 15; }
inline uint32_t sext8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
inline uint32_t sext16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
inline uint32_t sext12(uint32_t v) { return (v & 0x800) ? (v | 0xFFFFF000u) : (v & 0xFFF); }
inline bool tBit(const Core &c) { return c.regs.sr & kSrT; }
inline void setT(Core &c, bool t) { c.regs.sr = (c.regs.sr & ~kSrT) | (t ? kSrT : 0); }
inline void next(Core &c, unsigned cycles) {
    c.regs.pc += 2;
    c.cycles += cycles;
}

template <unsigned Size>
inline uint32_t signExtend(uint32_t v) {
    return Size == 1 ? sext8(v) : Size == 2 ? sext16(v) : v;
}

// Runs the slot at regs.pc + 2, then continues at target. The branch has
// done its own work already.
void delaySlot(Core &c, uint32_t target) {
    uint32_t branchPc = c.regs.pc;
    uint16_t branchOp = c.op;
    uint32_t slot = branchPc + 2;
    uint16_t op;
    uint32_t off = slot - c.fetchBase;
    if (off < c.fetchLimit) {
        op = static_cast<uint16_t>(loadBig(c.fetchData + off, 2));
    } else {
        c.inSlot = true;
        c.slotAddr = slot;
        c.branchPc = branchPc;
        bool ok = slowFetch(c, slot, op);
        c.inSlot = false;
        if (!ok) {
            c.regs.pc = slot;
            return;
        }
    }
    c.op = op;
    c.inSlot = true;
    c.slotAddr = slot;
    c.branchPc = branchPc;
    if (c.slotIllegal[op]) {
        raiseFault(c, CpuFault::SlotIllegal, 0);
        c.inSlot = false;
        c.regs.pc = slot;
        return;
    }
    if (c.hook) c.hook(c.hookUser, slot, op);
    ++c.instructions;
    c.regs.pc = target - 2;
    c.handlers[op](c, op);
    c.inSlot = false;
    if (c.fault != CpuFault::None) {
        c.regs.pc = slot;
        return;
    }
    if (target & 1) {
        // The fetch from the odd target fails; report it at the branch.
        c.regs.pc = branchPc;
        c.op = branchOp;
        raiseFault(c, CpuFault::AddressError, target);
        return;
    }
    c.regs.pc = target;
}

// ---- data transfer ----

void movImm(Core &c, uint32_t op) { rn(c, op) = sext8(op); next(c, 1); }

void movwPc(Core &c, uint32_t op) {
    uint32_t v;
    if (!load<2>(c, c.regs.pc + 4 + (op & 0xFF) * 2, v)) return;
    rn(c, op) = sext16(v);
    next(c, 1);
}

void movlPc(Core &c, uint32_t op) {
    uint32_t v;
    if (!load<4>(c, ((c.regs.pc + 4) & ~3u) + (op & 0xFF) * 4, v)) return;
    rn(c, op) = v;
    next(c, 1);
}

void movRR(Core &c, uint32_t op) { rn(c, op) = rm(c, op); next(c, 1); }

template <unsigned Size>
void movStore(Core &c, uint32_t op) {  // MOV.x Rm,@Rn
    if (!store<Size>(c, rn(c, op), rm(c, op))) return;
    next(c, 1);
}

template <unsigned Size>
void movLoad(Core &c, uint32_t op) {  // MOV.x @Rm,Rn
    uint32_t v;
    if (!load<Size>(c, rm(c, op), v)) return;
    rn(c, op) = signExtend<Size>(v);
    next(c, 1);
}

template <unsigned Size>
void movPush(Core &c, uint32_t op) {  // MOV.x Rm,@-Rn: Rm is read before the decrement
    uint32_t v = rm(c, op);
    uint32_t a = rn(c, op) - Size;
    if (!store<Size>(c, a, v)) return;
    rn(c, op) = a;
    next(c, 1);
}

template <unsigned Size>
void movPop(Core &c, uint32_t op) {  // MOV.x @Rm+,Rn: with m == n the load wins
    uint32_t v;
    if (!load<Size>(c, rm(c, op), v)) return;
    if (nIdx(op) != mIdx(op)) rm(c, op) += Size;
    rn(c, op) = signExtend<Size>(v);
    next(c, 1);
}

void movbStoreDisp(Core &c, uint32_t op) {  // MOV.B R0,@(disp,Rn), n in bits 7-4
    if (!store<1>(c, rm(c, op) + (op & 15), c.regs.r[0])) return;
    next(c, 1);
}
void movwStoreDisp(Core &c, uint32_t op) {
    if (!store<2>(c, rm(c, op) + (op & 15) * 2, c.regs.r[0])) return;
    next(c, 1);
}
void movlStoreDisp(Core &c, uint32_t op) {  // MOV.L Rm,@(disp,Rn)
    if (!store<4>(c, rn(c, op) + (op & 15) * 4, rm(c, op))) return;
    next(c, 1);
}
void movbLoadDisp(Core &c, uint32_t op) {  // MOV.B @(disp,Rm),R0
    uint32_t v;
    if (!load<1>(c, rm(c, op) + (op & 15), v)) return;
    c.regs.r[0] = sext8(v);
    next(c, 1);
}
void movwLoadDisp(Core &c, uint32_t op) {
    uint32_t v;
    if (!load<2>(c, rm(c, op) + (op & 15) * 2, v)) return;
    c.regs.r[0] = sext16(v);
    next(c, 1);
}
void movlLoadDisp(Core &c, uint32_t op) {  // MOV.L @(disp,Rm),Rn
    uint32_t v;
    if (!load<4>(c, rm(c, op) + (op & 15) * 4, v)) return;
    rn(c, op) = v;
    next(c, 1);
}

template <unsigned Size>
void movStoreR0(Core &c, uint32_t op) {  // MOV.x Rm,@(R0,Rn)
    if (!store<Size>(c, c.regs.r[0] + rn(c, op), rm(c, op))) return;
    next(c, 1);
}
template <unsigned Size>
void movLoadR0(Core &c, uint32_t op) {  // MOV.x @(R0,Rm),Rn
    uint32_t v;
    if (!load<Size>(c, c.regs.r[0] + rm(c, op), v)) return;
    rn(c, op) = signExtend<Size>(v);
    next(c, 1);
}

template <unsigned Size>
void movStoreGbr(Core &c, uint32_t op) {
    if (!store<Size>(c, c.regs.gbr + (op & 0xFF) * Size, c.regs.r[0])) return;
    next(c, 1);
}
template <unsigned Size>
void movLoadGbr(Core &c, uint32_t op) {
    uint32_t v;
    if (!load<Size>(c, c.regs.gbr + (op & 0xFF) * Size, v)) return;
    c.regs.r[0] = signExtend<Size>(v);
    next(c, 1);
}

void mova(Core &c, uint32_t op) { c.regs.r[0] = ((c.regs.pc + 4) & ~3u) + (op & 0xFF) * 4; next(c, 1); }
void movt(Core &c, uint32_t op) { rn(c, op) = c.regs.sr & kSrT; next(c, 1); }
void swapB(Core &c, uint32_t op) {
    uint32_t v = rm(c, op);
    rn(c, op) = (v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
    next(c, 1);
}
void swapW(Core &c, uint32_t op) { uint32_t v = rm(c, op); rn(c, op) = (v << 16) | (v >> 16); next(c, 1); }
void xtrct(Core &c, uint32_t op) { rn(c, op) = (rm(c, op) << 16) | (rn(c, op) >> 16); next(c, 1); }

// ---- arithmetic ----

void add(Core &c, uint32_t op) { rn(c, op) += rm(c, op); next(c, 1); }
void addImm(Core &c, uint32_t op) { rn(c, op) += sext8(op); next(c, 1); }
void addc(Core &c, uint32_t op) {
    uint32_t a = rn(c, op), b = rm(c, op);
    uint32_t sum = a + b;
    uint32_t r = sum + (c.regs.sr & kSrT);
    setT(c, sum < a || r < sum);
    rn(c, op) = r;
    next(c, 1);
}
void addv(Core &c, uint32_t op) {
    uint32_t a = rn(c, op), b = rm(c, op), r = a + b;
    setT(c, ((a ^ r) & (b ^ r)) >> 31);
    rn(c, op) = r;
    next(c, 1);
}
void cmpEqImm(Core &c, uint32_t op) { setT(c, c.regs.r[0] == sext8(op)); next(c, 1); }
void cmpEq(Core &c, uint32_t op) { setT(c, rn(c, op) == rm(c, op)); next(c, 1); }
void cmpHs(Core &c, uint32_t op) { setT(c, rn(c, op) >= rm(c, op)); next(c, 1); }
void cmpGe(Core &c, uint32_t op) { setT(c, int32_t(rn(c, op)) >= int32_t(rm(c, op))); next(c, 1); }
void cmpHi(Core &c, uint32_t op) { setT(c, rn(c, op) > rm(c, op)); next(c, 1); }
void cmpGt(Core &c, uint32_t op) { setT(c, int32_t(rn(c, op)) > int32_t(rm(c, op))); next(c, 1); }
void cmpPl(Core &c, uint32_t op) { setT(c, int32_t(rn(c, op)) > 0); next(c, 1); }
void cmpPz(Core &c, uint32_t op) { setT(c, int32_t(rn(c, op)) >= 0); next(c, 1); }
void cmpStr(Core &c, uint32_t op) {
    uint32_t t = rn(c, op) ^ rm(c, op);
    setT(c, !(t & 0xFF000000u) || !(t & 0x00FF0000u) || !(t & 0x0000FF00u) || !(t & 0xFFu));
    next(c, 1);
}

void div1(Core &c, uint32_t op) {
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
    next(c, 1);
}
void div0s(Core &c, uint32_t op) {
    bool q = rn(c, op) >> 31, m = rm(c, op) >> 31;
    uint32_t sr = c.regs.sr & ~(kSrQ | kSrM | kSrT);
    if (q) sr |= kSrQ;
    if (m) sr |= kSrM;
    if (q != m) sr |= kSrT;
    c.regs.sr = sr;
    next(c, 1);
}
void div0u(Core &c, uint32_t) { c.regs.sr &= ~(kSrQ | kSrM | kSrT); next(c, 1); }

void dmuls(Core &c, uint32_t op) {
    int64_t p = int64_t(int32_t(rn(c, op))) * int64_t(int32_t(rm(c, op)));
    c.regs.mach = uint32_t(uint64_t(p) >> 32);
    c.regs.macl = uint32_t(uint64_t(p));
    next(c, 2);
}
void dmulu(Core &c, uint32_t op) {
    uint64_t p = uint64_t(rn(c, op)) * uint64_t(rm(c, op));
    c.regs.mach = uint32_t(p >> 32);
    c.regs.macl = uint32_t(p);
    next(c, 2);
}
void dt(Core &c, uint32_t op) { uint32_t v = --rn(c, op); setT(c, v == 0); next(c, 1); }
void extsB(Core &c, uint32_t op) { rn(c, op) = sext8(rm(c, op)); next(c, 1); }
void extsW(Core &c, uint32_t op) { rn(c, op) = sext16(rm(c, op)); next(c, 1); }
void extuB(Core &c, uint32_t op) { rn(c, op) = rm(c, op) & 0xFF; next(c, 1); }
void extuW(Core &c, uint32_t op) { rn(c, op) = rm(c, op) & 0xFFFF; next(c, 1); }

// MAC.x @Rm+,@Rn+ reads @Rn first; with n == m the second operand is the
// next one and the register advances twice.
template <unsigned Size>
bool macOperands(Core &c, uint32_t op, uint32_t &a, uint32_t &b) {
    uint32_t addrN = rn(c, op);
    uint32_t addrM = nIdx(op) == mIdx(op) ? addrN + Size : rm(c, op);
    if (!load<Size>(c, addrN, a) || !load<Size>(c, addrM, b)) return false;
    rn(c, op) += Size;
    rm(c, op) += Size;
    return true;
}

void macW(Core &c, uint32_t op) {
    uint32_t a, b;
    if (!macOperands<2>(c, op, a, b)) return;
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
    next(c, 3);
}

void macL(Core &c, uint32_t op) {
    uint32_t a, b;
    if (!macOperands<4>(c, op, a, b)) return;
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
    next(c, 3);
}

void mulL(Core &c, uint32_t op) { c.regs.macl = rn(c, op) * rm(c, op); next(c, 2); }
void mulsW(Core &c, uint32_t op) {
    c.regs.macl = uint32_t(int32_t(int16_t(rn(c, op))) * int32_t(int16_t(rm(c, op))));
    next(c, 1);
}
void muluW(Core &c, uint32_t op) { c.regs.macl = (rn(c, op) & 0xFFFF) * (rm(c, op) & 0xFFFF); next(c, 1); }
void neg(Core &c, uint32_t op) { rn(c, op) = 0u - rm(c, op); next(c, 1); }
void negc(Core &c, uint32_t op) {
    uint32_t t = 0u - rm(c, op);
    uint32_t r = t - (c.regs.sr & kSrT);
    setT(c, t != 0 || r > t);
    rn(c, op) = r;
    next(c, 1);
}
void sub(Core &c, uint32_t op) { rn(c, op) -= rm(c, op); next(c, 1); }
void subc(Core &c, uint32_t op) {
    uint32_t a = rn(c, op), b = rm(c, op);
    uint32_t diff = a - b;
    uint32_t r = diff - (c.regs.sr & kSrT);
    setT(c, diff > a || r > diff);
    rn(c, op) = r;
    next(c, 1);
}
void subv(Core &c, uint32_t op) {
    uint32_t a = rn(c, op), b = rm(c, op), r = a - b;
    setT(c, ((a ^ b) & (a ^ r)) >> 31);
    rn(c, op) = r;
    next(c, 1);
}

// ---- logic ----

void andRR(Core &c, uint32_t op) { rn(c, op) &= rm(c, op); next(c, 1); }
void andImm(Core &c, uint32_t op) { c.regs.r[0] &= op & 0xFF; next(c, 1); }
void notRR(Core &c, uint32_t op) { rn(c, op) = ~rm(c, op); next(c, 1); }
void orRR(Core &c, uint32_t op) { rn(c, op) |= rm(c, op); next(c, 1); }
void orImm(Core &c, uint32_t op) { c.regs.r[0] |= op & 0xFF; next(c, 1); }
void tstRR(Core &c, uint32_t op) { setT(c, (rn(c, op) & rm(c, op)) == 0); next(c, 1); }
void tstImm(Core &c, uint32_t op) { setT(c, (c.regs.r[0] & op & 0xFF) == 0); next(c, 1); }
void xorRR(Core &c, uint32_t op) { rn(c, op) ^= rm(c, op); next(c, 1); }
void xorImm(Core &c, uint32_t op) { c.regs.r[0] ^= op & 0xFF; next(c, 1); }

enum class ByteOp { And, Or, Xor, Tst };
template <ByteOp Kind>
void byteGbr(Core &c, uint32_t op) {  // .B #imm,@(R0,GBR)
    uint32_t a = c.regs.gbr + c.regs.r[0];
    uint32_t v;
    if (!load<1>(c, a, v)) return;
    uint32_t imm = op & 0xFF;
    if (Kind == ByteOp::Tst) {
        setT(c, (v & imm) == 0);
    } else {
        uint32_t r = Kind == ByteOp::And ? (v & imm) : Kind == ByteOp::Or ? (v | imm) : (v ^ imm);
        if (!store<1>(c, a, r)) return;
    }
    next(c, 3);
}
void tas(Core &c, uint32_t op) {
    uint32_t a = rn(c, op);
    uint32_t v;
    if (!load<1>(c, a, v)) return;
    if (!store<1>(c, a, v | 0x80)) return;
    setT(c, v == 0);
    next(c, 4);
}

// ---- shifts ----

void rotl(Core &c, uint32_t op) { uint32_t v = rn(c, op); setT(c, v >> 31); rn(c, op) = (v << 1) | (v >> 31); next(c, 1); }
void rotr(Core &c, uint32_t op) { uint32_t v = rn(c, op); setT(c, v & 1); rn(c, op) = (v >> 1) | (v << 31); next(c, 1); }
void rotcl(Core &c, uint32_t op) {
    uint32_t v = rn(c, op);
    uint32_t t = c.regs.sr & kSrT;
    setT(c, v >> 31);
    rn(c, op) = (v << 1) | t;
    next(c, 1);
}
void rotcr(Core &c, uint32_t op) {
    uint32_t v = rn(c, op);
    uint32_t t = c.regs.sr & kSrT;
    setT(c, v & 1);
    rn(c, op) = (v >> 1) | (t << 31);
    next(c, 1);
}
void shll(Core &c, uint32_t op) { uint32_t v = rn(c, op); setT(c, v >> 31); rn(c, op) = v << 1; next(c, 1); }
void shar(Core &c, uint32_t op) { uint32_t v = rn(c, op); setT(c, v & 1); rn(c, op) = uint32_t(int32_t(v) >> 1); next(c, 1); }
void shlr(Core &c, uint32_t op) { uint32_t v = rn(c, op); setT(c, v & 1); rn(c, op) = v >> 1; next(c, 1); }
template <unsigned Bits> void shllN(Core &c, uint32_t op) { rn(c, op) <<= Bits; next(c, 1); }
template <unsigned Bits> void shlrN(Core &c, uint32_t op) { rn(c, op) >>= Bits; next(c, 1); }

// ---- branches ----

template <bool OnT>
void branchCond(Core &c, uint32_t op) {  // BT / BF: not delayed
    if (tBit(c) == OnT) {
        c.regs.pc = c.regs.pc + 4 + sext8(op) * 2;
        c.cycles += 3;
    } else {
        next(c, 1);
    }
}
template <bool OnT>
void branchCondDelayed(Core &c, uint32_t op) {  // BT/S / BF/S
    if (tBit(c) == OnT) {
        c.cycles += 2;
        delaySlot(c, c.regs.pc + 4 + sext8(op) * 2);
    } else {
        next(c, 1);
    }
}
void bra(Core &c, uint32_t op) { c.cycles += 2; delaySlot(c, c.regs.pc + 4 + sext12(op) * 2); }
void bsr(Core &c, uint32_t op) {
    uint32_t target = c.regs.pc + 4 + sext12(op) * 2;
    c.regs.pr = c.regs.pc + 4;
    c.cycles += 2;
    delaySlot(c, target);
}
void braf(Core &c, uint32_t op) { c.cycles += 2; delaySlot(c, c.regs.pc + 4 + rn(c, op)); }
void bsrf(Core &c, uint32_t op) {
    uint32_t target = c.regs.pc + 4 + rn(c, op);
    c.regs.pr = c.regs.pc + 4;
    c.cycles += 2;
    delaySlot(c, target);
}
void jmp(Core &c, uint32_t op) { c.cycles += 2; delaySlot(c, rn(c, op)); }
void jsr(Core &c, uint32_t op) {
    uint32_t target = rn(c, op);
    c.regs.pr = c.regs.pc + 4;
    c.cycles += 2;
    delaySlot(c, target);
}
void rts(Core &c, uint32_t) { c.cycles += 2; delaySlot(c, c.regs.pr); }
void rte(Core &c, uint32_t) {
    uint32_t sp = c.regs.r[15];
    uint32_t pc, sr;
    if (!load<4>(c, sp, pc) || !load<4>(c, sp + 4, sr)) return;
    c.regs.r[15] = sp + 8;
    c.regs.sr = sr & kSrWritable;
    c.cycles += 4;
    delaySlot(c, pc);
}

// ---- system control ----

void clrmac(Core &c, uint32_t) { c.regs.mach = c.regs.macl = 0; next(c, 1); }
void clrt(Core &c, uint32_t) { c.regs.sr &= ~kSrT; next(c, 1); }
void sett(Core &c, uint32_t) { c.regs.sr |= kSrT; next(c, 1); }
void nop(Core &c, uint32_t) { next(c, 1); }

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
void loadControl(Core &c, uint32_t op) {  // LDC / LDS Rm,x (m in bits 11-8)
    control(c, Which) = rn(c, op) & writeMask(Which);
    next(c, Cycles);
}
template <Ctl Which, unsigned Cycles>
void popControl(Core &c, uint32_t op) {  // LDC.L / LDS.L @Rm+,x
    uint32_t v;
    if (!load<4>(c, rn(c, op), v)) return;
    rn(c, op) += 4;
    control(c, Which) = v & writeMask(Which);
    next(c, Cycles);
}
template <Ctl Which>
void storeControl(Core &c, uint32_t op) {  // STC / STS x,Rn
    rn(c, op) = control(c, Which);
    next(c, 1);
}
template <Ctl Which, unsigned Cycles>
void pushControl(Core &c, uint32_t op) {  // STC.L / STS.L x,@-Rn
    uint32_t a = rn(c, op) - 4;
    if (!store<4>(c, a, control(c, Which))) return;
    rn(c, op) = a;
    next(c, Cycles);
}

void sleep(Core &c, uint32_t) { raiseFault(c, CpuFault::Sleep, 0); }
void trapa(Core &c, uint32_t) { raiseFault(c, CpuFault::Trap, 0); }
void illegal(Core &c, uint32_t) { raiseFault(c, CpuFault::IllegalInstruction, 0); }

// ---- decoding ----

Handler decode(uint32_t op, bool &isBranch) {
    isBranch = false;
    unsigned lowByte = op & 0xFF;
    unsigned low = op & 0xF;
    switch (op >> 12) {
    case 0x0:
        switch (low) {
        case 0x4: return movStoreR0<1>;
        case 0x5: return movStoreR0<2>;
        case 0x6: return movStoreR0<4>;
        case 0x7: return mulL;
        case 0xC: return movLoadR0<1>;
        case 0xD: return movLoadR0<2>;
        case 0xE: return movLoadR0<4>;
        case 0xF: return macL;
        default: break;
        }
        switch (lowByte) {
        case 0x02: return storeControl<Ctl::Sr>;
        case 0x12: return storeControl<Ctl::Gbr>;
        case 0x22: return storeControl<Ctl::Vbr>;
        case 0x03: isBranch = true; return bsrf;
        case 0x23: isBranch = true; return braf;
        case 0x29: return movt;
        case 0x0A: return storeControl<Ctl::Mach>;
        case 0x1A: return storeControl<Ctl::Macl>;
        case 0x2A: return storeControl<Ctl::Pr>;
        default: break;
        }
        switch (op) {
        case 0x0008: return clrt;
        case 0x0018: return sett;
        case 0x0028: return clrmac;
        case 0x0009: return nop;
        case 0x0019: return div0u;
        case 0x000B: isBranch = true; return rts;
        case 0x001B: return sleep;
        case 0x002B: isBranch = true; return rte;
        default: return nullptr;
        }
    case 0x1: return movlStoreDisp;
    case 0x2: {
        static const Handler group2[16] = {movStore<1>, movStore<2>, movStore<4>, nullptr,
                                           movPush<1>,  movPush<2>,  movPush<4>,  div0s,
                                           tstRR,       andRR,       xorRR,       orRR,
                                           cmpStr,      xtrct,       muluW,       mulsW};
        return group2[low];
    }
    case 0x3: {
        static const Handler group3[16] = {cmpEq, nullptr, cmpHs, cmpGe, div1, dmulu, cmpHi, cmpGt,
                                           sub,   nullptr, subc,  subv,  add,  dmuls, addc,  addv};
        return group3[low];
    }
    case 0x4:
        if (low == 0xF) return macW;
        switch (lowByte) {
        case 0x00: return shll;
        case 0x01: return shlr;
        case 0x02: return pushControl<Ctl::Mach, 1>;
        case 0x03: return pushControl<Ctl::Sr, 2>;
        case 0x04: return rotl;
        case 0x05: return rotr;
        case 0x06: return popControl<Ctl::Mach, 1>;
        case 0x07: return popControl<Ctl::Sr, 3>;
        case 0x08: return shllN<2>;
        case 0x09: return shlrN<2>;
        case 0x0A: return loadControl<Ctl::Mach, 1>;
        case 0x0B: isBranch = true; return jsr;
        case 0x0E: return loadControl<Ctl::Sr, 1>;
        case 0x10: return dt;
        case 0x11: return cmpPz;
        case 0x12: return pushControl<Ctl::Macl, 1>;
        case 0x13: return pushControl<Ctl::Gbr, 2>;
        case 0x15: return cmpPl;
        case 0x16: return popControl<Ctl::Macl, 1>;
        case 0x17: return popControl<Ctl::Gbr, 3>;
        case 0x18: return shllN<8>;
        case 0x19: return shlrN<8>;
        case 0x1A: return loadControl<Ctl::Macl, 1>;
        case 0x1B: return tas;
        case 0x1E: return loadControl<Ctl::Gbr, 1>;
        case 0x20: return shll;  // SHAL is SHLL
        case 0x21: return shar;
        case 0x22: return pushControl<Ctl::Pr, 1>;
        case 0x23: return pushControl<Ctl::Vbr, 2>;
        case 0x24: return rotcl;
        case 0x25: return rotcr;
        case 0x26: return popControl<Ctl::Pr, 1>;
        case 0x27: return popControl<Ctl::Vbr, 3>;
        case 0x28: return shllN<16>;
        case 0x29: return shlrN<16>;
        case 0x2A: return loadControl<Ctl::Pr, 1>;
        case 0x2B: isBranch = true; return jmp;
        case 0x2E: return loadControl<Ctl::Vbr, 1>;
        default: return nullptr;
        }
    case 0x5: return movlLoadDisp;
    case 0x6: {
        static const Handler group6[16] = {movLoad<1>, movLoad<2>, movLoad<4>, movRR,
                                           movPop<1>,  movPop<2>,  movPop<4>,  notRR,
                                           swapB,      swapW,      negc,       neg,
                                           extuB,      extuW,      extsB,      extsW};
        return group6[low];
    }
    case 0x7: return addImm;
    case 0x8:
        switch ((op >> 8) & 0xF) {
        case 0x0: return movbStoreDisp;
        case 0x1: return movwStoreDisp;
        case 0x4: return movbLoadDisp;
        case 0x5: return movwLoadDisp;
        case 0x8: return cmpEqImm;
        case 0x9: isBranch = true; return branchCond<true>;
        case 0xB: isBranch = true; return branchCond<false>;
        case 0xD: isBranch = true; return branchCondDelayed<true>;
        case 0xF: isBranch = true; return branchCondDelayed<false>;
        default: return nullptr;
        }
    case 0x9: return movwPc;
    case 0xA: isBranch = true; return bra;
    case 0xB: isBranch = true; return bsr;
    case 0xC: {
        if (((op >> 8) & 0xF) == 0x3) {
            isBranch = true;  // TRAPA changes the PC: not allowed in a slot
            return trapa;
        }
        static const Handler groupC[16] = {movStoreGbr<1>, movStoreGbr<2>, movStoreGbr<4>, nullptr,
                                           movLoadGbr<1>,  movLoadGbr<2>,  movLoadGbr<4>,  mova,
                                           tstImm,         andImm,         xorImm,         orImm,
                                           byteGbr<ByteOp::Tst>, byteGbr<ByteOp::And>,
                                           byteGbr<ByteOp::Xor>, byteGbr<ByteOp::Or>};
        return groupC[(op >> 8) & 0xF];
    }
    case 0xD: return movlPc;
    case 0xE: return movImm;
    default: return nullptr;  // 0xFxxx: no FPU on SH-2
    }
}

struct Tables {
    Handler handlers[65536];
    uint8_t slotIllegal[65536];
    uint8_t legal[65536];
    Tables() {
        for (uint32_t op = 0; op < 65536; ++op) {
            bool isBranch = false;
            Handler h = decode(op, isBranch);
            legal[op] = h != nullptr;
            handlers[op] = h ? h : illegal;
            slotIllegal[op] = (h == nullptr || isBranch) ? 1 : 0;
        }
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

}  // namespace

const Handler *handlerTable() { return tables().handlers; }
const uint8_t *slotIllegalTable() { return tables().slotIllegal; }

bool isLegalOpcode(uint16_t op) { return tables().legal[op]; }

}  // namespace sh2
}  // namespace sim
