/*
 * Converts rule lists from their element form and back. Reading gives each rule its group's column
 * list, and writing joins neighbouring rules with equal lists into one group again.
 */
#include "actions/text/ReplaceRule.h"

#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"

QList<ReplaceRule> readRuleGroups(const XMLNode& kind) {
  QList<ReplaceRule> rules;
  for (int g = 0; g < kind.nChildNode(); ++g) {
    const XMLNode group = kind.getChildNode(g);
    const QStringList vars = fromXMLSL(group.getChildNode("vars"));
    const XMLNode replacements = group.getChildNode("replacements");
    for (int r = 0; r < replacements.nChildNode(); ++r) {
      const XMLNode element = replacements.getChildNode(r);
      ReplaceRule rule;
      rule.vars = vars;
      // A missing option reads as 0, which is why writing leaves 0 out.
      rule.option = xmltoi(element.getAttribute("option"), 0);
      rule.after = fromXMLS(element.getChildNode("d"));
      rule.before = fromXMLS(element.getChildNode("s"));
      rules.append(rule);
    }
  }
  return rules;
}

void writeRuleGroups(SaveStream& out, const QList<ReplaceRule>& rules) {
  for (int i = 0; i < rules.size(); ++i) {
    const ReplaceRule& rule = rules[i];
    // This test and the closing one below look at neighbours only, so they open and close the same
    // groups. Lists A, A, B give two groups, while A, B, A give three.
    if (i == 0 || rules[i - 1].vars != rule.vars) {
      out << "<Group><vars>";
      toXML(out, rule.vars);
      out << "</vars>\n<replacements>\n";
    }
    if (rule.option != 0)
      out << "<r option='" << rule.option << "'>";
    else
      out << "<r>";
    toXML(out, "s", rule.before);
    toXML(out, "d", rule.after);
    out << "</r>\n";
    if (i + 1 == rules.size() || rules[i + 1].vars != rule.vars) out << "</replacements></Group>\n";
  }
}
