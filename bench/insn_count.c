// SPDX-License-Identifier: MIT
/*
 * insn_count: a qemu-user TCG plugin that counts the guest instructions a
 * program executes and reports the total when the program exits.
 *
 *   qemu-arm -L /usr/arm-linux-gnueabi -plugin ./libinsn_count.so ./prog
 *   qemu-arm -L /usr/arm-linux-gnueabi \
 *       -plugin ./libinsn_count.so,outfile=/tmp/count ./prog
 *
 * Without outfile the line "insns: N" goes to stderr; with it, the bare
 * number N and a newline are written to that file.
 *
 * Counting is done inline: at translation time every translation block gets
 * an "add n_insns to the counter" op, so the cost at run time is one add per
 * executed block and no callback. The count is exact for single-threaded
 * guests (a block left half-way by a fault is still counted whole, which
 * does not happen in the programs we measure).
 *
 * The distribution ships no qemu-plugin.h, so the few declarations used
 * here are written out below. They are the plugin C ABI of qemu 7.2
 * (QEMU_PLUGIN_VERSION 1), resolved against the qemu executable when it
 * loads this library.
 */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
#define QEMU_PLUGIN_VERSION 1

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* only passed through, never read */
struct qemu_plugin_tb;

enum qemu_plugin_op {
    QEMU_PLUGIN_INLINE_ADD_U64,
};

typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t insn_total;
static char out_path[4096];

static void on_tb_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &insn_total,
                                             qemu_plugin_tb_n_insns(tb));
}

static void report_total(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    if (out_path[0] != '\0') {
        FILE *f = fopen(out_path, "w");
        if (f != NULL) {
            fprintf(f, "%" PRIu64 "\n", insn_total);
            fclose(f);
            return;
        }
        fprintf(stderr, "insn_count: cannot write %s\n", out_path);
    }
    fprintf(stderr, "insns: %" PRIu64 "\n", insn_total);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        /* qemu 7.2 hands "-plugin lib.so,key=value" over as "key=value". */
        static const char kOutfile[] = "outfile=";
        if (strncmp(argv[i], kOutfile, sizeof kOutfile - 1) == 0) {
            const char *path = argv[i] + sizeof kOutfile - 1;
            if (strlen(path) >= sizeof out_path) {
                fprintf(stderr, "insn_count: outfile path too long\n");
                return -1;
            }
            strcpy(out_path, path);
        } else {
            fprintf(stderr, "insn_count: unknown argument '%s' (known: outfile=PATH)\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_tb_translate);
    qemu_plugin_register_atexit_cb(id, report_total, NULL);
    return 0;
}
