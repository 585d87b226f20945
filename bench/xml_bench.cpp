// Costs of the XML subsystem against the runtime's XML facility used
// directly, and against the tokenizer alone:
//  - XmlDocument::Parse against the runtime's parser (a pool, parser, feed
//    and finish of one's own), which builds the same tree: no slower;
//  - XmlDocument::Parse against raw expat tokenising the same text with no
//    handlers and no tree: at least 0.8 of its speed;
//  - XmlDocument::dump (which escapes texts and values and writes them so
//    that they read back) against apr_xml_to_text into a pool of one's own
//    (which does neither);
//  - the resident size over 10,000 parses and releases of a 1 MB document.
// The document is generated: about 50 MB of records with attributes, text,
// references and nested elements.
//
// Expat is reached through weak references, so the benchmark builds whether
// or not the executable links the library; when it does not (and nothing
// else brings expat in), the raw-expat benchmark reports an error and the
// others run.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/compare.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/ref_ptr.h"

#pragma weak XML_ParserCreate
#pragma weak XML_Parse
#pragma weak XML_ParserFree

namespace {

namespace zb = zolvi::base;

std::string generate(std::size_t bytes) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:m=\"urn:meta\">\n";
    text.reserve(bytes + 4096);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        text += "  <item id=\"" + n + "\" kind=\"k" + std::to_string(i % 7) + "\" m:stamp=\"" + n +
                "\">\n    <name>Item &amp; number " + n + "</name>\n    <price currency=\"EUR\">" +
                std::to_string(i % 1000) +
                ".50</price>\n    <note>line one\nline two &#x41;</note>\n" +
                "    <tags><tag>a</tag><tag>b</tag></tags>\n  </item>\n";
    }
    text += "</catalog>\n";
    return text;
}

const std::string& document50MB() {
    static const std::string text = generate(50u << 20);
    return text;
}

const std::string& document1MB() {
    static const std::string text = generate(1u << 20);
    return text;
}

apr_pool_t* rootPool() { return static_cast<apr_pool_t*>(zb::Base::GetMemoryPool()); }

// ---------------------------------------------------------------------------
// Parsing.

void BM_XmlParse50MB(benchmark::State& state) {
    const std::string& text = document50MB();
    for (auto _ : state) {
        zb::ref_ptr<zb::XmlDocument> document(zb::XmlDocument::Parse(text));
        if (!document) state.SkipWithError("Parse failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AprXmlParse50MB(benchmark::State& state) {
    const std::string& text = document50MB();
    for (auto _ : state) {
        apr_pool_t* pool = nullptr;
        apr_pool_create(&pool, rootPool());
        apr_xml_parser* parser = apr_xml_parser_create(pool);
        apr_xml_doc* document = nullptr;
        if (apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS ||
            apr_xml_parser_done(parser, &document) != APR_SUCCESS || !document) {
            state.SkipWithError("apr_xml_parser failed");
        }
        benchmark::DoNotOptimize(document);
        apr_pool_destroy(pool);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ExpatTokenize50MB(benchmark::State& state) {
    const std::string& text = document50MB();
    if (!&XML_ParserCreate || !&XML_Parse || !&XML_ParserFree) {
        state.SkipWithError("expat is not linked into this executable");
        return;
    }
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
            state.SkipWithError("XML_Parse failed");
        }
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_XmlParse50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AprXmlParse50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExpatTokenize50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Writing the parsed 50 MB tree back as text.

void BM_XmlDump50MB(benchmark::State& state) {
    zb::ref_ptr<zb::XmlDocument> document(zb::XmlDocument::Parse(document50MB()));
    if (!document) {
        state.SkipWithError("Parse failed");
        return;
    }
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = document->dump();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_AprXmlToText50MB(benchmark::State& state) {
    apr_pool_t* treePool = nullptr;
    apr_pool_create(&treePool, rootPool());
    apr_xml_parser* parser = apr_xml_parser_create(treePool);
    apr_xml_doc* document = nullptr;
    const std::string& text = document50MB();
    if (apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS ||
        apr_xml_parser_done(parser, &document) != APR_SUCCESS || !document) {
        state.SkipWithError("apr_xml_parser failed");
        apr_pool_destroy(treePool);
        return;
    }
    apr_size_t size = 0;
    for (auto _ : state) {
        apr_pool_t* pool = nullptr;
        apr_pool_create(&pool, rootPool());
        const char* out = nullptr;
        apr_xml_to_text(pool, document->root, APR_XML_X2T_FULL, document->namespaces, nullptr, &out,
                        &size);
        benchmark::DoNotOptimize(out);
        apr_pool_destroy(pool);
    }
    apr_pool_destroy(treePool);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_XmlDump50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AprXmlToText50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Resident memory over 10,000 parses and releases of a 1 MB document, each
// keeping a node past its document; the counters give the resident size
// after the first 100 rounds and at the end, in MiB.

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_XmlParseRelease1MB(benchmark::State& state) {
    const std::string& text = document1MB();
    double early = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        zb::XmlNode kept;
        {
            zb::ref_ptr<zb::XmlDocument> document(zb::XmlDocument::Parse(text));
            if (!document) state.SkipWithError("Parse failed");
            if (document) kept = document->getRoot().getLastChild();
        }
        benchmark::DoNotOptimize(kept.getImpl());
        if (++round == 100) early = residentMiB();
    }
    state.counters["rss_after_100_MiB"] = early;
    state.counters["rss_at_end_MiB"] = residentMiB();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_XmlParseRelease1MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10000)
    ->Repetitions(1)
    ->UseRealTime();

ZOLVI_BENCH_COMPARE("XmlDocument::Parse vs apr_xml_parser, 50 MB", "BM_XmlParse50MB/real_time",
                    "BM_AprXmlParse50MB/real_time", Goal::kSlowdownAtMost, 1.0);
ZOLVI_BENCH_COMPARE("XmlDocument::dump vs apr_xml_to_text, 50 MB", "BM_XmlDump50MB/real_time",
                    "BM_AprXmlToText50MB/real_time", Goal::kSlowdownAtMost, 1.0 / 0.9);
ZOLVI_BENCH_COMPARE("XmlDocument::Parse vs raw expat tokenising, 50 MB",
                    "BM_XmlParse50MB/real_time", "BM_ExpatTokenize50MB/real_time",
                    Goal::kSpeedupAtLeast, 0.8);

}  // namespace
