<?xml version="1.0" encoding="UTF-8"?>
<!-- A report over a data form: keys, sorting, numbering, EXSLT node sets. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>
  <xsl:key name="by-kind" match="item" use="@kind"/>
  <xsl:template match="/">
    <xsl:variable name="kinds">
      <xsl:for-each select="//item[generate-id() = generate-id(key('by-kind', @kind)[1])]">
        <kind name="{@kind}" count="{count(key('by-kind', @kind))}"/>
      </xsl:for-each>
    </xsl:variable>
    <report title="{normalize-space(/*/@title)}">
      <xsl:for-each select="exsl:node-set($kinds)/kind">
        <xsl:sort select="@name"/>
        <xsl:copy-of select="."/>
      </xsl:for-each>
      <xsl:for-each select="//item">
        <xsl:sort select="@amount" data-type="number" order="descending"/>
        <line no="{position()}" total="{format-number(@amount * 1.19, '#,##0.00')}">
          <xsl:value-of select="translate(., 'abc', 'ABC')"/>
        </line>
      </xsl:for-each>
    </report>
  </xsl:template>
</xsl:stylesheet>
