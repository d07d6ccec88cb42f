/* What the device record and the programming code of TRELVAN_eFlash share. */
#ifndef FLASHDEV_H
#define FLASHDEV_H

/* Content of erased eflash (FlashDevice.valEmpty); programming it changes nothing. */
#define EFLASH_VAL_EMPTY 0xFFu

#endif /* FLASHDEV_H */
