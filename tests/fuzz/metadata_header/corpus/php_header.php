<?php
/*
#name: Loja
#id_app: loja
*/
?><html></html>