// Shared pieces of the code-editor suites: a counting highlighter that
// colours runs of digits (state 0 on every line, so the early stop applies), an
// editor fixture over the fake platform with a fixed 8-pixel measurer, and a
// comparison of two documents block by block.
#pragma once

#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/text/RySyntaxHighlighter.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

class CountingDigitHighlighter : public RySyntaxHighlighter {
public:
    using RySyntaxHighlighter::RySyntaxHighlighter;
    int calls = 0;

    static RyCharFormat digitFormat()
    {
        RyCharFormat f;
        f.setForeground(RyPaintColor(0, 128, 0));
        return f;
    }

protected:
    void highlightBlock(const RyString& text) override
    {
        ++calls;
        const std::string& s = text.toStdString();
        static const RyCharFormat format = digitFormat();
        for (std::size_t i = 0; i < s.size();) {
            std::size_t end = i;
            while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])))
                ++end;
            if (end > i)
                setFormat(static_cast<int>(i), static_cast<int>(end - i), format);
            i = end > i ? end : i + 1;
        }
        setCurrentBlockState(0);
    }
};

struct CodeEditorHarness {
    CodeEditorHarness() { editor.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 17)); }

    // Runs the deferred highlighting to its end without the event loop.
    void drainHighlighting()
    {
        while (editor.processHighlightChunk()) {
        }
    }

    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyCodeEditor editor;
};

// Text, block count and every block's format ranges agree.
inline void expectSameDocument(const RyTextDocument& a, const RyTextDocument& b)
{
    ASSERT_EQ(a.toPlainText().toStdString(), b.toPlainText().toStdString());
    ASSERT_EQ(a.blockCount(), b.blockCount());
    for (int i = 0; i < a.blockCount(); ++i) {
        const std::vector<RyTextFormatRange>& fa = a.block(i).formats();
        const std::vector<RyTextFormatRange>& fb = b.block(i).formats();
        ASSERT_EQ(fa.size(), fb.size()) << "block " << i;
        for (std::size_t k = 0; k < fa.size(); ++k) {
            EXPECT_EQ(fa[k].start, fb[k].start) << "block " << i;
            EXPECT_EQ(fa[k].length, fb[k].length) << "block " << i;
            EXPECT_TRUE(fa[k].format == fb[k].format) << "block " << i;
        }
        EXPECT_EQ(a.block(i).userState(), b.block(i).userState()) << "block " << i;
    }
}
