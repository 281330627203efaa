// The report's page: text from files is escaped wherever it lands, and the figures it is given
// are the figures it shows.
#include "HtmlReport.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlReportTest, TextFromFilesCannotBecomeMarkup) {
    TReportInput in;
    in.Title = "Tolvane soak report";
    TReportRun run;
    run.Name = "a<b>.log";
    run.HasFacts = true;
    run.Facts.Labels["firmware"] = "<script>alert(1)</script>";
    run.Facts.Host = "lab\"3'";
    in.Runs.push_back(run);
    in.Summary.push_back({"<img src=x>", {10, 2, 0.2, 0.02, 0.7}});
    const std::string page = ReportHtml(in);
    // The whole page is searched, so the report must bring no script or image element of its own;
    // otherwise these two would fail on harmless markup.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("firmware=&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a&lt;b&gt;.log"), std::string::npos);
    // Quotes are escaped as well as angle brackets, so a value cannot end an attribute it stands
    // in.
    EXPECT_NE(page.find("lab&quot;3&#39;"), std::string::npos);
}

TEST(HtmlReportTest, FiguresAndSectionsAsGiven) {
    TReportInput in;
    in.Title = "T";
    in.Summary.push_back({"night", {255, 77, 77.0 / 255, 0.238, 0.377}});
    in.WorstBands.push_back({"night", 44100, 87700, {255, 77, 77.0 / 255, 0.238, 0.377}});
    in.BandPlotSvg = "<svg id=\"plot\"></svg>";
    TReportComparisonRow overall;
    overall.What = "overall";
    overall.Judged = true;
    overall.Ratio = 3.0;
    overall.Lower = 1.5;
    overall.Upper = 6.25;
    overall.PWorse = 0.00123;
    overall.Verdict = "worse";
    in.Comparison.push_back(overall);
    const std::string page = ReportHtml(in);
    EXPECT_NE(page.find("<td class=\"num\" data-field=\"tests\">255</td>"), std::string::npos);
    // 77 / 255 is 0.30196, shown to four decimals.
    EXPECT_NE(page.find("<td class=\"num\" data-field=\"rate\">0.3020</td>"), std::string::npos);
    EXPECT_NE(page.find("0.2380 – 0.3770"), std::string::npos);
    // Thousands are parted by a thin space, U+2009: the band's 44100 becomes 44, thin space, 100.
    EXPECT_NE(page.find("44\u2009100"), std::string::npos);
    // The plot goes in unescaped, unlike the texts above, so the caller has to pass finished
    // markup.
    EXPECT_NE(page.find("<svg id=\"plot\"></svg>"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"worse\">"), std::string::npos);
    // Four decimals, as for the rate, would leave 0.0012; the p-value keeps its third significant
    // digit.
    EXPECT_NE(page.find("data-field=\"p\">0.00123<"), std::string::npos);
    // No timeline without an events file: said, not left blank.
    EXPECT_NE(page.find("No events file: no timeline."), std::string::npos);
}

} // namespace
