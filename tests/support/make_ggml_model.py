#!/usr/bin/env python3
"""Writes a tiny multilingual ggml speech model for tests.

    make_ggml_model.py OUT [LANG [P]]

Every weight is zero except a chain wired through the decoder's MLP, so any
audio decodes to one fixed token sequence (see TEXT_TOKENS), and language
detection reports LANG (default "en") with probability P (default 0.97).

How the chain works: chain token j has a token embedding with a single spike
on dimension j. The decoder MLP's hidden unit j fires on that spike and
writes a large spike on dimension j + 1 (cancelling dimension j), so after
the final layer norm the logits (tied to the token embeddings) favour chain
token j + 1 by about 30 nats. Attention weights are zero, so only the last
token matters. Dimension LANG_DIM has final-norm weight 0 and bias 1; the
detected language's token embedding sits on it alone with the value
ln(98 P / (1 - P)), which is its logit against 98 others at 0.
"""
import math
import struct
import sys

N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_STATE = 64
N_HEAD = 1
N_LAYER = 1
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1

# Token ids of a multilingual vocabulary of this size.
TOKEN_EOT = 50257
TOKEN_SOT = 50258
TOKEN_TRANSCRIBE = 50359
TOKEN_BEG = 50364
N_TEXT_VOCAB = 50257  # ids below this are text tokens

# Whisper's language order (the id is the position); the ones tests use.
LANGS = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it",
         "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no"]

# The fixed transcript: raw token bytes as the program will print them. The
# third character of " 中文" is split over two tokens on purpose.
TEXT_TOKENS = [
    (1000, b" Hello"),
    (1001, b" world"),
    (1002, b","),
    (1003, b" \xe4\xb8\xad\xe6"),
    (1004, b"\x96\x87"),
    (1005, b" \"quoted\""),
    (1006, b" back\\slash"),
    (1007, b" end."),
]
CHAIN = [TOKEN_TRANSCRIBE, TOKEN_BEG] + [t for t, _ in TEXT_TOKENS] + [TOKEN_EOT]
LANG_DIM = N_STATE - 1
SPIKE = 4.0


def f16(values):
    return struct.pack("<%de" % len(values), *values)


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def tensor(out, name, dims, data, f16_type):
    name_b = name.encode()
    out.append(struct.pack("<iii", len(dims), len(name_b), 1 if f16_type else 0))
    out.append(struct.pack("<%di" % len(dims), *dims))
    out.append(name_b)
    out.append(f16(data) if f16_type else f32(data))


def zeros(n):
    return [0.0] * n


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_ggml_model.py OUT [LANG [P]]")
    out_path = sys.argv[1]
    lang = sys.argv[2] if len(sys.argv) > 2 else "en"
    p = float(sys.argv[3]) if len(sys.argv) > 3 else 0.97
    if lang not in LANGS:
        sys.exit("unknown language %s" % lang)
    if not 0.0 < p < 1.0:
        sys.exit("P must lie between 0 and 1")
    lang_token = TOKEN_SOT + 1 + LANGS.index(lang)
    lang_logit = math.log(98.0 * p / (1.0 - p))
    assert len(CHAIN) < LANG_DIM

    parts = [struct.pack("<I", 0x67676D6C)]
    parts.append(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, N_TEXT_CTX, N_STATE, N_HEAD,
                             N_LAYER, N_MELS, FTYPE_F16))
    parts.append(struct.pack("<ii", N_MELS, N_FFT))
    parts.append(f32(zeros(N_MELS * N_FFT)))

    texts = dict(TEXT_TOKENS)
    parts.append(struct.pack("<i", N_TEXT_VOCAB))
    for i in range(N_TEXT_VOCAB):
        word = texts.get(i, b" " if i == 220 else b"t%d" % i)
        parts.append(struct.pack("<I", len(word)))
        parts.append(word)

    s = N_STATE
    # Token embeddings: a spike on dimension j for chain token j.
    te = zeros(N_VOCAB * s)
    for j, tok in enumerate(CHAIN):
        te[tok * s + j] = SPIKE
    te[lang_token * s + LANG_DIM] = lang_logit

    # The value a lone spike takes after a layer norm over N_STATE dims.
    peak = (s - 1) / math.sqrt(s - 1)
    bias = -4.0
    act = peak + bias  # the fired unit's input; gelu is close to identity there
    w1 = zeros(4 * s * s)
    b1 = zeros(4 * s)
    w2 = zeros(s * 4 * s)
    for j in range(len(CHAIN) - 1):
        w1[j * s + j] = 1.0
        b1[j] = bias
        w2[(j + 1) * 4 * s + j] = 8.0
        w2[j * 4 * s + j] = -SPIKE / act

    ln_w = [1.0] * s
    ln_b = zeros(s)
    ln_w[LANG_DIM] = 0.0
    ln_b[LANG_DIM] = 1.0

    t = []
    tensor(t, "encoder.positional_embedding", [s, N_AUDIO_CTX], zeros(s * N_AUDIO_CTX), False)
    tensor(t, "encoder.conv1.weight", [3, N_MELS, s], zeros(3 * N_MELS * s), True)
    tensor(t, "encoder.conv1.bias", [1, s], zeros(s), False)
    tensor(t, "encoder.conv2.weight", [3, s, s], zeros(3 * s * s), True)
    tensor(t, "encoder.conv2.bias", [1, s], zeros(s), False)
    tensor(t, "encoder.ln_post.weight", [s], [1.0] * s, False)
    tensor(t, "encoder.ln_post.bias", [s], zeros(s), False)
    enc = "encoder.blocks.0."
    dec = "decoder.blocks.0."
    for prefix in (enc, dec):
        tensor(t, prefix + "mlp_ln.weight", [s], [1.0] * s, False)
        tensor(t, prefix + "mlp_ln.bias", [s], zeros(s), False)
        mlp = prefix == dec
        tensor(t, prefix + "mlp.0.weight", [s, 4 * s], w1 if mlp else zeros(4 * s * s), True)
        tensor(t, prefix + "mlp.0.bias", [4 * s], b1 if mlp else zeros(4 * s), False)
        tensor(t, prefix + "mlp.2.weight", [4 * s, s], w2 if mlp else zeros(4 * s * s), True)
        tensor(t, prefix + "mlp.2.bias", [s], zeros(s), False)
        attns = ["attn"] + (["cross_attn"] if mlp else [])
        for a in attns:
            tensor(t, prefix + a + "_ln.weight", [s], [1.0] * s, False)
            tensor(t, prefix + a + "_ln.bias", [s], zeros(s), False)
            tensor(t, prefix + a + ".query.weight", [s, s], zeros(s * s), True)
            tensor(t, prefix + a + ".query.bias", [s], zeros(s), False)
            tensor(t, prefix + a + ".key.weight", [s, s], zeros(s * s), True)
            tensor(t, prefix + a + ".value.weight", [s, s], zeros(s * s), True)
            tensor(t, prefix + a + ".value.bias", [s], zeros(s), False)
            tensor(t, prefix + a + ".out.weight", [s, s], zeros(s * s), True)
            tensor(t, prefix + a + ".out.bias", [s], zeros(s), False)
    tensor(t, "decoder.positional_embedding", [s, N_TEXT_CTX], zeros(s * N_TEXT_CTX), False)
    tensor(t, "decoder.token_embedding.weight", [s, N_VOCAB], te, True)
    tensor(t, "decoder.ln.weight", [s], ln_w, False)
    tensor(t, "decoder.ln.bias", [s], ln_b, False)

    with open(out_path, "wb") as f:
        f.write(b"".join(parts))
        f.write(b"".join(t))


if __name__ == "__main__":
    main()
