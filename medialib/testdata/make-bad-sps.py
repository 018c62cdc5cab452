#!/usr/bin/env python3
# Writes bad-sps.h265 from video.h265: the first access unit (VPS, SPS, PPS,
# SEI, IDR picture) with a second SPS after the first that ends right after
# num_short_term_ref_pic_sets, so that whatever reads its first reference
# picture set reads past its end. Usage: make-bad-sps.py video.h265 > out
import sys

src = open(sys.argv[1], 'rb').read()


def units(data):
    out = []
    i = data.find(b'\x00\x00\x01')
    while i >= 0:
        j = data.find(b'\x00\x00\x01', i + 3)
        out.append(data[i + 3:j if j >= 0 else len(data)].rstrip(b'\x00'))
        i = j
    return out


def rbsp(unit):
    out, zeros = bytearray(), 0
    for b in unit:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def ebsp(payload):
    out, zeros = bytearray(), 0
    for b in payload:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, value, n):
        self.bits += [(value >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, value):
        value += 1
        n = value.bit_length()
        self.u(0, n - 1)
        self.u(value, n)

    def bytes(self):
        assert len(self.bits) % 8 == 0, len(self.bits)
        return bytes(int(''.join(map(str, self.bits[i:i + 8])), 2)
                     for i in range(0, len(self.bits), 8))


us = units(src)
w = Bits()
for byte in rbsp(us[1])[2:15]:  # VPS id, sub-layers, profile_tier_level
    w.u(byte, 8)
w.ue(0)              # sps_seq_parameter_set_id
w.ue(3)              # chroma_format_idc 4:4:4
w.u(0, 1)            # separate_colour_plane_flag
w.ue(320)            # pic_width_in_luma_samples
w.ue(240)            # pic_height_in_luma_samples
w.u(0, 1)            # conformance_window_flag
w.ue(0)              # bit_depth_luma_minus8
w.ue(0)              # bit_depth_chroma_minus8
w.ue(7)              # log2_max_pic_order_cnt_lsb_minus4 (brings the end to a byte's)
w.u(1, 1)            # sps_sub_layer_ordering_info_present_flag
w.ue(0)
w.ue(0)
w.ue(0)
w.ue(0)              # log2_min_luma_coding_block_size_minus3
w.ue(1)
w.ue(0)
w.ue(3)
w.ue(0)
w.ue(0)
w.u(0, 1)            # scaling_list_enabled_flag
w.u(1, 1)            # amp_enabled_flag
w.u(1, 1)            # sample_adaptive_offset_enabled_flag
w.u(0, 1)            # pcm_enabled_flag
w.ue(1)              # num_short_term_ref_pic_sets, and the unit ends
bad = b'\x42\x01' + ebsp(w.bytes())
sc = b'\x00\x00\x00\x01'
sys.stdout.buffer.write(b''.join(sc + u for u in us[:2] + [bad] + us[2:5]))
