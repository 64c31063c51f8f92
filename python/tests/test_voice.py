"""The voice functions: enrollment from speech made by espeak-ng and converted by sox, the
enrollment listing and removal, the stream and session functions on their not-found paths, the
two daemon-only texts and the provider table. A numpy replica of the embedder checks the stored
vector."""
import base64
import json
import math
import os
import shutil
import subprocess
import tomllib

import numpy as np
import pytest

import kiv_runtime

SPEECH = "The quick brown fox jumps over the lazy dog while seven voices count slowly to ten."


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """A few seconds of espeak-ng speech (22.05 kHz mono 16-bit) and a converter to other forms."""
    assert shutil.which("espeak-ng") and shutil.which("sox"), "scripts/setup.sh installs espeak-ng and sox"
    folder = tmp_path_factory.mktemp("speech")
    source = folder / "speech.wav"
    # The tools are not ours: they run without the sanitizer runtime that the test command may
    # preload into this interpreter (espeak-ng deadlocks at start with it).
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    subprocess.run(["espeak-ng", "-w", str(source), SPEECH], check=True, capture_output=True, env=env, timeout=120)

    def convert(name, *effects, rate, channels, bits, encoding="signed-integer"):
        out = folder / name
        subprocess.run(["sox", str(source), "-r", str(rate), "-c", str(channels), "-b", str(bits),
                        "-e", encoding, str(out), *effects], check=True, capture_output=True, env=env,
                       timeout=120)
        return out

    return convert


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("USERPROFILE", raising=False)
    return tmp_path / ".kiv" / "voiceprints"


def wav_spec(path):
    return json.dumps({"kind": "wav", "path": str(path)})


def pcm_spec(data, rate=16000, channels=1):
    return json.dumps({"kind": "pcm", "data_b64": base64.b64encode(data).decode(), "sample_rate": rate,
                       "channels": channels})


@pytest.mark.parametrize("rate,channels,bits,encoding,refusal", [
    (8000, 1, 16, "signed-integer", None),
    (16000, 2, 16, "signed-integer", None),
    (44100, 3, 16, "signed-integer", None),
    (22050, 1, 32, "floating-point", None),
    (44100, 2, 32, "floating-point", None),
    (16000, 1, 8, "unsigned-integer", "unsupported WAV bit depth 8"),
    (16000, 3, 24, "signed-integer", "unsupported WAV bit depth 24"),
])
def test_enroll_from_speech_files(speech, home, rate, channels, bits, encoding, refusal):
    path = speech(f"s-{rate}-{channels}-{bits}.wav", rate=rate, channels=channels, bits=bits, encoding=encoding)
    if refusal:
        with pytest.raises(RuntimeError) as raised:
            kiv_runtime.enroll_speaker("spk", wav_spec(path))
        assert str(raised.value) == (f"enroll: configuration error: {refusal} "
                                     "(only 16-bit signed and 32-bit float)")
        assert not (home / "spk.toml").exists()
        return
    answer = kiv_runtime.enroll_speaker("spk", wav_spec(path))
    assert answer == json.dumps({"label": "spk", "model_id": "fbank-stats-v1", "path": str(home / "spk.toml")},
                                separators=(",", ":"))
    stored = tomllib.loads((home / "spk.toml").read_text())
    assert stored["label"] == "spk" and stored["embedding"]["model"] == "fbank-stats-v1"
    values = stored["embedding"]["values"]
    assert len(values) == 80
    assert math.isclose(math.fsum(v * v for v in values), 1.0, rel_tol=1e-5)
    assert any(v != 0 for v in values[40:])  # speech varies from frame to frame


def test_re_enrollment_replaces_and_a_refused_label_keeps_the_file(speech, home):
    first = speech("first.wav", rate=16000, channels=1, bits=16)
    second = speech("second.wav", "trim", "1", rate=16000, channels=1, bits=16)
    kiv_runtime.enroll_speaker("carol", wav_spec(first))
    before = (home / "carol.toml").read_text()
    kiv_runtime.enroll_speaker("carol", wav_spec(second))
    replaced = (home / "carol.toml").read_text()
    assert replaced != before
    with pytest.raises(RuntimeError, match=r"^configuration error: invalid enrollment label 'carol x': "
                                           r"only \[a-zA-Z0-9._-\] allowed$"):
        kiv_runtime.enroll_speaker("carol x", wav_spec(first))
    assert (home / "carol.toml").read_text() == replaced
    assert sorted(p.name for p in home.iterdir()) == ["carol.toml"]
    listed = json.loads(kiv_runtime.list_enrollments())
    assert listed == {"enrollments": [{"label": "carol", "model_id": "fbank-stats-v1",
                                       "path": str(home / "carol.toml")}]}
    assert kiv_runtime.remove_enrollment("carol") == '{"label":"carol","removed":true}'
    assert kiv_runtime.remove_enrollment("carol") == '{"label":"carol","removed":true}'
    assert kiv_runtime.list_enrollments() == '{"enrollments":[]}'


@pytest.mark.parametrize("audio,message", [
    ("{}", r"^invalid audio JSON: "),
    (pcm_spec(b"\x00\x01" * 800) + " trailing", r"^invalid audio JSON: "),
    (pcm_spec(b"\x01\x02\x03"), r"^pcm bytes length must be even \(16-bit samples\)$"),
    (json.dumps({"kind": "pcm", "data_b64": "AAE", "sample_rate": 16000, "channels": 1}),
     r"^invalid pcm data_b64: "),
    (pcm_spec(b""), r"^enroll: configuration error: empty PCM buffer$"),
    # no channels: the empty buffer is named first
    (pcm_spec(b"", channels=0), r"^enroll: configuration error: empty PCM buffer$"),
    (pcm_spec(b"\x00\x01" * 1600, channels=0), r"^enroll: configuration error: channels must be ≥ 1$"),
    (pcm_spec(b"\x00\x80" * 399),
     r"^enroll: STT provider error: embedder returned empty vector — sample too short or too quiet$"),
    (pcm_spec(b"\x00\x01" * 601, rate=1),
     r"^enroll: configuration error: audio longer than 600 s \(9600000 samples at 16 kHz\) is not accepted$"),
])
def test_enroll_speaker_refusals(home, audio, message):
    with pytest.raises(RuntimeError, match=message):
        kiv_runtime.enroll_speaker("dave", audio)
    assert not (home / "dave.toml").exists()


def test_enrollment_arguments_and_home(home, monkeypatch):
    with pytest.raises(TypeError, match="label"):
        kiv_runtime.enroll_speaker(1, "{}")
    with pytest.raises(RuntimeError, match=r"^configuration error: invalid enrollment label 'a/b'"):
        kiv_runtime.remove_enrollment("a/b")
    monkeypatch.delenv("HOME")
    with pytest.raises(RuntimeError, match=r"^configuration error: no HOME/USERPROFILE set; cannot resolve "):
        kiv_runtime.list_enrollments()


def test_streams_and_sessions_not_found():
    for _ in range(2):
        assert kiv_runtime.tts_stream_cancel("never") == '{"cancelled":false,"stream_id":"never"}'
    assert kiv_runtime.list_tts_streams() == '{"streams":[]}'
    assert kiv_runtime.list_voice_sessions() == '{"sessions":[]}'
    for frame in (b"", b"\x01\x02\x03"):
        with pytest.raises(RuntimeError, match=r"^unknown session_id 'nobody'$"):
            kiv_runtime.transcribe_stream_push("nobody", frame)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^session stop error: voice listener not running$"):
            kiv_runtime.transcribe_stream_stop("nobody")


def test_error_messages_come_whole_past_a_nul_byte_and_long_input_is_cut(home, speech):
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.transcribe_stream_push("s\x00t", b"")
    assert str(raised.value) == "unknown session_id 's\x00t'"
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.enroll_speaker("a\x00b", wav_spec(speech("nul.wav", rate=16000, channels=1, bits=16)))
    assert str(raised.value) == "configuration error: invalid enrollment label 'a\x00b': only [a-zA-Z0-9._-] allowed"
    huge = "x" * 10_000_000
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.transcribe_stream_push(huge, b"")
    assert str(raised.value) == "unknown session_id '" + "x" * 200 + "' (first 200 of 10000000 bytes)"
    with pytest.raises(TypeError) as raised:
        kiv_runtime.enroll_speaker("a", "{}", **{huge: 1})
    assert str(raised.value).endswith("got an unexpected keyword argument '" + "x" * 200 +
                                      "' (first 200 of 10000000 bytes)")


def test_argument_types_come_before_anything():
    with pytest.raises(TypeError, match="argument 'pcm_frame': 'str' object cannot be converted to 'PyBytes'"):
        kiv_runtime.transcribe_stream_push("s", "not bytes")
    with pytest.raises(TypeError, match="pcm_frame"):
        kiv_runtime.transcribe_stream_push("s", bytearray(b"xx"))
    with pytest.raises(TypeError, match="session_id"):
        kiv_runtime.transcribe_stream(5, "{}")
    with pytest.raises(TypeError, match="options_json"):
        kiv_runtime.tts_stream_start("s", "hello", options_json=3)


def test_daemon_only_functions_raise_their_fixed_texts():
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.transcribe_stream("s", "not json at all")
    assert str(raised.value) == (
        "transcribe_stream is in-process by design and not available in Daemon mode. For streaming "
        "transcription from the daemon, connect to ws://127.0.0.1:9100/ directly. Set KIV_FFI_MODE=embedded "
        "on this process to use the FFI streaming callback.")
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.tts_stream_start("s", "hello", None)
    text = str(raised.value)
    assert text.startswith("tts_stream_start is not exposed in the Python bindings")
    for fragment in ("ws://127.0.0.1:9100", "voice.tts_stream.start", "voice.event", "type=tts_chunk",
                  "docs/websocket-protocol.md"):
        assert fragment in text


def test_signatures():
    assert kiv_runtime.transcribe_stream.__text_signature__ == "(session_id, audio_source_json, options_json=None)"
    assert kiv_runtime.tts_stream_start.__text_signature__ == "(stream_id, text, options_json=None)"
    assert kiv_runtime.transcribe_stream_push.__text_signature__ == "(session_id, pcm_frame)"
    assert kiv_runtime.enroll_speaker.__text_signature__ == "(label, audio_json)"
    assert kiv_runtime.list_voice_providers.__text_signature__ == "()"


def test_provider_table():
    text = kiv_runtime.list_voice_providers()
    assert text == kiv_runtime.list_voice_providers()
    rows = json.loads(text)
    assert [(r["id"], r["kind"]) for r in rows] == [
        ("elevenlabs", "stt"), ("whisper_cpp", "stt"), ("parakeet", "stt"), ("apple_speech", "stt"),
        ("elevenlabs", "tts"), ("local", "tts"), ("kokoro", "tts"), ("apple_speech", "tts")]
    assert [r["id"] for r in rows if not r["available"]] == ["kokoro"]
    assert all(list(r) == ["id", "kind", "available", "description"] for r in rows)
    assert "\u2014" in text


def replica_embedding(samples):
    """fbank-stats-v1 written from its description, in numpy (64-bit where the order of sums is free)."""
    x = samples.astype(np.float32) * np.float32(1 / 32768)
    k = np.arange(400, dtype=np.float32)
    window = np.float32(0.5) - np.float32(0.5) * np.cos(k * np.float32(6.2831855) / np.float32(399))
    j = np.arange(42, dtype=np.float32)
    mel = j * np.float32(2718.0671) / np.float32(41) + np.float32(121.95607)
    hz = (np.power(np.float32(10), mel / np.float32(2595)) - np.float32(1)) * np.float32(700)
    edges = (hz * np.float32(512) / np.float32(16000)).astype(np.float64)
    bins = np.arange(257, dtype=np.float64)
    weights = np.zeros((40, 257))
    for b in range(40):
        left, centre, right = edges[b], edges[b + 1], edges[b + 2]
        rise, fall = max(centre - left, 1e-6), max(right - centre, 1e-6)
        up = (bins > left) & (bins <= centre)
        down = (bins > centre) & (bins < right)
        weights[b, up] = (bins[up] - left) / rise
        weights[b, down] = (right - bins[down]) / fall
    step = np.arange(257, dtype=np.float32)[:, None] * np.float32(-6.2831855) * np.float32(1 / 512)
    angle = (step * np.arange(400, dtype=np.float32)[None, :]).astype(np.float32)
    cos, sin = np.cos(angle).astype(np.float64), np.sin(angle).astype(np.float64)
    frames = (len(x) - 400) // 160 + 1
    logs = np.empty((frames, 40))
    for t in range(frames):
        g = (x[t * 160:t * 160 + 400] * window).astype(np.float64)
        magnitude = np.sqrt((cos @ g) ** 2 + (sin @ g) ** 2)
        logs[t] = np.log(weights @ magnitude + 1e-6)
    vector = np.concatenate([logs.mean(axis=0), logs.std(axis=0)])
    return vector / np.sqrt(np.sum(vector ** 2))


def test_embedding_matches_a_numpy_replica(speech, home):
    path = speech("one-second.wav", "trim", "0.5", "1", rate=16000, channels=1, bits=16)
    kiv_runtime.enroll_speaker("replica", wav_spec(path))
    stored = np.array(tomllib.loads((home / "replica.toml").read_text())["embedding"]["values"])
    raw = path.read_bytes()
    data = raw.index(b"data")
    samples = np.frombuffer(raw[data + 8:], dtype="<i2")
    assert len(samples) == 16000
    expected = replica_embedding(samples)
    assert np.max(np.abs(stored - expected)) < 1e-5
