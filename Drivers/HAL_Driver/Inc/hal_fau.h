/* CORDIC math unit: 48 blocking fixed-point functions.
 *
 * Six families of eight variants. A call writes the operands, writes one
 * control word (mode | (N - 1) << 8, bit 0 starts the unit), executes a fixed
 * number of NOP instructions and copies the result registers to the caller.
 * The unit is never polled: the NOP wait is the only synchronisation.
 * The suffix N = 1..8 selects the level: a higher N gives more CORDIC
 * iterations (more accurate results) and a longer wait.
 *
 *   CosSin    angle (fraction of pi, q1.31)      -> cos, sin (q1.31)
 *   AtanSqrt  x, y (q1.31)                       -> sqrt(x^2 + y^2) (q1.31),
 *                                                   atan2(y, x) (fraction of pi, q1.31)
 *   CoshSinh  hyperbolic angle (q2.30)           -> cosh, sinh (q2.30)
 *   Atanh     v (q2.30)                          -> atanh(v) (q2.30)
 *   Sqrt      a with 31 - scale fraction bits, scale 0..2
 *                                                -> sqrt(a) in the same format
 *   Ln        a with 31 - scale fraction bits, scale 1..4
 *                                                -> ln(a) / 2 (q2.30)
 *
 * The formats are those of the unit (docs/hardware-model.md, "CORDIC unit");
 * results are copied unchanged. Nothing is validated: a Sqrt scale outside
 * 0..2 or an Ln scale outside 1..4 writes no operand, still starts the unit and
 * copies a result that belongs to the operands of an earlier call. Sqrt needs
 * a < 2^scale - 1/4 and Ln needs a < 2^scale - 1, or the operand sums wrap.
 * The unit serves one call at a time; the functions are not reentrant.
 */
#ifndef HAL_FAU_H
#define HAL_FAU_H

#ifdef __cplusplus
extern "C" {
#endif

/* cos_data <- cos(angle_para), then sin_data <- sin(angle_para). */
void HAL_CORDIC_CosSin_1(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_2(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_3(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_4(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_5(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_6(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_7(int angle_para, int *cos_data, int *sin_data);
void HAL_CORDIC_CosSin_8(int angle_para, int *cos_data, int *sin_data);

/* sqrt_data <- sqrt(x^2 + y^2), then atan_data <- atan2(y, x). */
void HAL_CORDIC_AtanSqrt_1(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_2(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_3(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_4(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_5(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_6(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_7(int x, int y, int *sqrt_data, int *atan_data);
void HAL_CORDIC_AtanSqrt_8(int x, int y, int *sqrt_data, int *atan_data);

/* cosh_data <- cosh(angle_para), then sinh_data <- sinh(angle_para); |angle| <= 1.118. */
void HAL_CORDIC_CoshSinh_1(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_2(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_3(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_4(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_5(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_6(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_7(int angle_para, int *cosh_data, int *sinh_data);
void HAL_CORDIC_CoshSinh_8(int angle_para, int *cosh_data, int *sinh_data);

/* atanh_value <- atanh(angle_para); |angle_para| <= 0.8 (q2.30). */
void HAL_CORDIC_Atanh_1(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_2(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_3(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_4(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_5(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_6(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_7(int angle_para, int *atanh_value);
void HAL_CORDIC_Atanh_8(int angle_para, int *atanh_value);

/* sqrt_value <- sqrt(arg) with 31 - scale fraction bits; scale 0, 1 or 2. */
void HAL_CORDIC_Sqrt_1(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_2(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_3(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_4(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_5(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_6(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_7(int arg, int scale, int *sqrt_value);
void HAL_CORDIC_Sqrt_8(int arg, int scale, int *sqrt_value);

/* ln_value <- ln(arg) / 2 in q2.30; arg has 31 - scale fraction bits, scale 1..4. */
void HAL_CORDIC_Ln_1(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_2(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_3(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_4(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_5(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_6(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_7(int arg, int scale, int *ln_value);
void HAL_CORDIC_Ln_8(int arg, int scale, int *ln_value);

#ifdef __cplusplus
}
#endif

#endif /* HAL_FAU_H */
