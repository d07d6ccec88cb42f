/*
 * Flash OS interface of the TRELVAN flash download algorithm: the device
 * record that the host reads and the entry points it calls.
 *
 * Sequence of use: the host reads FlashDevice for the geometry, then calls
 * Init(adr, clk, fnc), a series of EraseSector / EraseChip / ProgramPage, and
 * UnInit(fnc). Every entry point returns 0 for success, 1 for failure.
 * Compiles as C and as C++ (32-bit targets: unsigned long is 32 bits).
 */
#ifndef FLASHOS_H
#define FLASHOS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char  UINT8;
typedef unsigned short UINT16;
typedef unsigned long  UINT32;

#define VERS           1                  /* interface version */
#define FLASH_DRV_VERS (0x0100 + VERS)    /* value of FlashDevice.Vers */

#define SECTOR_NUM     512                /* entries of FlashDevice.sectors */
#define PAGE_MAX       65536              /* largest szPage */

/* FlashDevice.DevType */
#define UNKNOWN        0
#define ONCHIP         1
#define EXT8BIT        2
#define EXT16BIT       3
#define EXT32BIT       4
#define EXTSPI         5

/* One run of equal sectors: it lasts until the next entry's AddrSector or the
 * end of the device. */
struct FlashSectors {
    unsigned long szSector;     /* sector size in bytes */
    unsigned long AddrSector;   /* start of the run, relative to DevAdr */
};

#define SECTOR_END 0xFFFFFFFF, 0xFFFFFFFF   /* ends the sector list */

struct FlashDevice {
    unsigned short Vers;        /* FLASH_DRV_VERS */
    char           DevName[128];
    unsigned short DevType;
    unsigned long  DevAdr;      /* flash start address */
    unsigned long  szDev;       /* flash size in bytes */
    unsigned long  szPage;      /* largest sz of ProgramPage */
    unsigned long  Res;
    unsigned char  valEmpty;    /* content of erased memory */
    unsigned long  toProg;      /* time-out of ProgramPage, ms */
    unsigned long  toErase;     /* time-out of EraseSector, ms */
    struct FlashSectors sectors[SECTOR_NUM];
};

/* The record's layout, checked alike in C and C++. */
#if defined(__cplusplus)
#define FLASHOS_CHECK(cond) static_assert(cond, "FlashDevice record layout")
#else
#define FLASHOS_CHECK(cond) _Static_assert(cond, "FlashDevice record layout")
#endif
FLASHOS_CHECK(sizeof(struct FlashDevice) == 4256);
FLASHOS_CHECK(__builtin_offsetof(struct FlashDevice, DevType) == 130);
FLASHOS_CHECK(__builtin_offsetof(struct FlashDevice, DevAdr) == 132);
FLASHOS_CHECK(__builtin_offsetof(struct FlashDevice, valEmpty) == 148);
FLASHOS_CHECK(__builtin_offsetof(struct FlashDevice, toProg) == 152);
FLASHOS_CHECK(__builtin_offsetof(struct FlashDevice, sectors) == 160);
#undef FLASHOS_CHECK

extern const struct FlashDevice FlashDevice;

int Init(unsigned long adr, unsigned long clk, unsigned long fnc);   /* fnc: 1 erase, 2 program, 3 verify */
int UnInit(unsigned long fnc);
int EraseChip(void);
int EraseSector(unsigned long adr);
int ProgramPage(unsigned long adr, unsigned long sz, unsigned char *buf);

#ifdef __cplusplus
}
#endif

#endif /* FLASHOS_H */
